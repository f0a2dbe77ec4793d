import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '@glideapps/glide-data-grid/dist/index.css';
import './styles.css';
import { App } from './App';

// Glide's accessibility table does not render under StrictMode in development.
const root = createRoot(document.getElementById('root')!);
root.render(import.meta.env.DEV ? <StrictMode><App /></StrictMode> : <App />);
