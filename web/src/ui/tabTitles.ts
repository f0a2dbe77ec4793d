import { createContext } from 'react';

/** The title of each tab of this window, as the tab strip shows it, by the tab's session id. */
export const TabTitles = createContext<ReadonlyMap<string, string>>(new Map());
