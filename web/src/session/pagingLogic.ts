// Paging through an open result with fetch_more. The request for the next page
// goes out before the current page is parsed and shown, so the back end reads
// and sends page N+1 while the page parses page N. One request is in flight at
// most: a session answers its pages in order, and a second request would only
// queue behind the first.

import type { FetchMoreAnswer } from '../api/api';

/**
 * Whether a fetch_more answer's text says that more rows wait, read from its
 * tail without parsing it. The answer ends with `has_more` and `duration_ms`,
 * and a quote inside a text value is escaped, so the last `"has_more":` in the
 * text is the answer's own.
 */
export function answerHasMore(text: string): boolean {
  const at = text.lastIndexOf('"has_more":');
  return at >= 0 && text.startsWith('true', at + '"has_more":'.length);
}

export interface PagingSteps<P extends {has_more: boolean} = FetchMoreAnswer> {
  /** Sends one fetch_more; resolves with the answer's text, rejects as `invoke` does. */
  request: () => Promise<string>;
  /** Whether the result being paged is still the one shown (no newer run replaced it). */
  current: () => boolean;
  /** Whether the user asked to stop: no further request is sent. */
  stopped: () => boolean;
  /** Shows one page of the current result. */
  apply: (page: P) => void;
  /** Reads an answer's text into the page shown (JSON.parse unless given). */
  read?: (text: string) => P;
  /** Lets a request just made go out before a long parse holds the thread. */
  yieldTurn?: () => Promise<void>;
}

/** One turn of the event loop as a task (a timer's 4 ms clamp would cost more than the parse it lets overlap). */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/**
 * Pages until the result ends, the user stops or the result is replaced.
 * A page whose request was already sent when the user stopped is still shown:
 * its rows have left the server's cursor and could not be fetched again.
 * A page or failure that arrives after the result was replaced is dropped.
 * Rejects with the first failed request's error, after the pages before it are shown.
 */
export async function pageThrough<P extends {has_more: boolean} = FetchMoreAnswer>(
    steps: PagingSteps<P>): Promise<void> {
  const yieldTurn = steps.yieldTurn ?? nextTask;
  const read = steps.read ?? ((text: string) => JSON.parse(text) as P);
  let next: Promise<string> | null = steps.stopped() ? null : steps.request();
  while (next) {
    let text: string;
    try {
      text = await next;
    } catch (e) {
      if (!steps.current()) return;
      throw e;
    }
    if (!steps.current()) return;
    const more = answerHasMore(text);
    next = more && !steps.stopped() ? steps.request() : null;
    // A failure of the next request surfaces when it is awaited, after this page.
    if (next) {
      next.catch(() => undefined);
      await yieldTurn();
    }
    const page = read(text);
    if (!steps.current()) return;
    steps.apply(page);
    // An answer whose tail could not be read still pages on, one page after the other.
    if (!next && page.has_more && !more && !steps.stopped()) next = steps.request();
  }
}
