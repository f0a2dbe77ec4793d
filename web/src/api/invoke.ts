// The one way the front end reaches the back end. In the window, commands go
// to ipc://localhost/<command> and events arrive through window.__zvEmit; in
// serve mode, commands are POSTed to /__zv/ipc/<command> with the token from
// the page address, and events come over the /__zv/events WebSocket.

export interface ErrorReply {
  kind: string;
  code: string | null;
  message: string;
  detail: string | null;
  hint: string | null;
  action: string | null;
  position: number | null;
}

export class CommandError extends Error {
  reply: ErrorReply;
  constructor(reply: ErrorReply) {
    super(reply.message);
    this.reply = reply;
  }
}

/** Turns any rejection body into the error object (argument errors arrive as a bare string). */
export function toErrorReply(body: unknown): ErrorReply {
  if (body && typeof body === 'object' && 'message' in body) {
    const b = body as Partial<ErrorReply>;
    return {
      kind: String(b.kind ?? 'internal'),
      code: b.code ?? null,
      message: String(b.message),
      detail: b.detail ?? null,
      hint: b.hint ?? null,
      action: b.action ?? null,
      position: typeof b.position === 'number' ? b.position : null,
    };
  }
  return { kind: 'invalid_input', code: null, message: String(body), detail: null, hint: null, action: null, position: null };
}

export interface Transport {
  window: boolean;
  commandUrl(command: string): string;
  headers(): Record<string, string>;
}

/** Reads the serve-mode token from "#token=..." once and keeps it for reloads of this tab. */
export function readToken(hash: string, stored: string | null): string | null {
  const m = /(?:^#|&)token=([^&]*)/.exec(hash);
  return m ? decodeURIComponent(m[1]) : stored;
}

function makeTransport(): Transport {
  const isWindow = typeof location !== 'undefined' && location.protocol === 'zv:';
  if (isWindow) {
    return { window: true, commandUrl: (c) => `ipc://localhost/${c}`, headers: () => ({ 'Content-Type': 'application/json' }) };
  }
  let token: string | null = null;
  if (typeof location !== 'undefined') {
    token = readToken(location.hash, sessionStorage.getItem('zv-token'));
    if (token) sessionStorage.setItem('zv-token', token);
    // The token stays out of the visible address and of history.
    if (location.hash.includes('token=')) history.replaceState(null, '', location.pathname + location.search);
  }
  return {
    window: false,
    commandUrl: (c) => `/__zv/ipc/${c}`,
    headers: () => ({ 'Content-Type': 'application/json', Authorization: `Bearer ${token ?? ''}` }),
  };
}

export const transport: Transport = makeTransport();
export function serveToken(): string {
  return transport.headers().Authorization?.slice(7) ?? '';
}

/** The answer's JSON text, unparsed, for a caller that looks into it before parsing it; fails as `invoke` does. */
export async function invokeText(command: string, args: Record<string, unknown> = {}): Promise<string> {
  let res: Response;
  try {
    res = await fetch(transport.commandUrl(command), { method: 'POST', headers: transport.headers(), body: JSON.stringify(args) });
  } catch (e) {
    throw new CommandError(toErrorReply({ kind: 'network', message: 'The back end cannot be reached.', detail: String(e) }));
  }
  const text = await res.text();
  if (res.ok) return text;
  let body: unknown = text;
  try {
    body = JSON.parse(text);
  } catch {
    // not JSON: keep the text
  }
  throw new CommandError(toErrorReply(body));
}

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const text = await invokeText(command, args);
  try {
    return JSON.parse(text) as T;
  } catch {
    // not JSON: the text is the answer
    return text as T;
  }
}

/** A window shell operation ("area:operation"); serve mode has none. */
export async function shellOp<T>(op: string, args: Record<string, unknown> = {}): Promise<T | undefined> {
  if (!transport.window) return undefined;
  const res = await fetch(`ipc://localhost/shell/${op}`, { method: 'POST', headers: transport.headers(), body: JSON.stringify(args) });
  const body = await res.json();
  if (!res.ok) throw new CommandError(toErrorReply(body));
  return body as T;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

export function dispatchEvent(name: string, payload: unknown) {
  for (const l of listeners.get(name) ?? []) l(payload);
}

export function listen(name: string, l: Listener): () => void {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name)!.add(l);
  return () => listeners.get(name)!.delete(l);
}

declare global {
  interface Window {
    __zvEmit?: (name: string, payload: unknown) => void;
  }
}

function startEvents() {
  if (typeof window === 'undefined') return;
  window.__zvEmit = (name, payload) => dispatchEvent(name, payload);
  if (transport.window) return;
  let delay = 500;
  const open = () => {
    const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/__zv/events`);
    ws.onopen = () => {
      delay = 500;
      ws.send(serveToken());
    };
    ws.onmessage = (m) => {
      try {
        const frame = JSON.parse(String(m.data)) as { event: string; payload: unknown };
        dispatchEvent(frame.event, frame.payload);
      } catch {
        // a frame that is not JSON is ignored
      }
    };
    ws.onclose = () => {
      setTimeout(open, delay);
      delay = Math.min(delay * 2, 10_000);
    };
  };
  open();
}
startEvents();
