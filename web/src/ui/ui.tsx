import { layout, updateLayout } from './layout';
import { ReactNode, useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';

// Open dialogs, innermost last: while any is open the page behind is inert
// (no focus, no keys, no clicks), and only the innermost answers Escape.
const openDialogs: HTMLElement[] = [];

function setBackgroundInert(inert: boolean) {
  const root = document.getElementById('root');
  if (root) (root as HTMLElement & { inert: boolean }).inert = inert;
}

interface ModalProps {
  label: string;
  className?: string;
  testid?: string;
  /** Escape and a click on the backdrop. */
  onCancel(): void;
  children: ReactNode;
}

/**
 * A real modal: drawn above everything in its own layer, the page behind it
 * inert, focus moved into it (to the element marked data-autofocus, else its
 * first button) and given back when it closes; Escape cancels.
 */
export function Modal({ label, className, testid, onCancel, children }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;

  useEffect(() => {
    const el = box.current!;
    const before = document.activeElement as HTMLElement | null;
    openDialogs.push(el);
    setBackgroundInert(true);
    const first = el.querySelector<HTMLElement>('[data-autofocus]') ?? el.querySelector<HTMLElement>('button, input, select, textarea');
    first?.focus();
    // Escape counts wherever the focus went (the body after a click on the backdrop).
    const onEscape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || openDialogs[openDialogs.length - 1] !== el) return;
      e.preventDefault();
      e.stopPropagation();
      cancel.current();
    };
    window.addEventListener('keydown', onEscape, true);
    return () => {
      window.removeEventListener('keydown', onEscape, true);
      openDialogs.splice(openDialogs.indexOf(el), 1);
      if (openDialogs.length === 0) setBackgroundInert(false);
      before?.focus?.();
    };
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Tab') {
      // Keep Tab inside the dialog.
      const items = Array.from(box.current!.querySelectorAll<HTMLElement>('button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])'));
      if (!items.length) return;
      const i = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i < 0 || i === items.length - 1 ? 0 : i + 1);
      e.preventDefault();
      items[next].focus();
    }
  };

  const layer = document.getElementById('portal') ?? document.body;
  return createPortal(
    <div className="modal-back" onMouseDown={(e) => { if (e.target === e.currentTarget) cancel.current(); }}>
      <div ref={box} role="dialog" aria-modal="true" aria-label={label} className={`modal ${className ?? ''}`} data-testid={testid} onKeyDown={onKeyDown}>
        {children}
      </div>
    </div>,
    layer,
  );
}

// Icons drawn as SVG so that they need no emoji or symbol font.
const PATHS: Record<string, string> = {
  trash: 'M3 4h10M6 4V2.5h4V4M4.5 4l.7 9.5h5.6l.7-9.5M7 6.5v5M9 6.5v5',
  edit: 'M3 13l.6-2.6L10.5 3.5l2 2-6.9 6.9L3 13zM9.5 4.5l2 2',
  copy: 'M5.5 5.5h7v7h-7zM3.5 10.5v-7h7',
  star: 'M8 2l1.8 3.8 4.2.5-3.1 2.9.8 4.1L8 11.3 4.3 13.3l.8-4.1L2 6.3l4.2-.5z',
  refresh: 'M13 8a5 5 0 1 1-1.5-3.6M13 2.5v2.8h-2.8',
  plus: 'M8 3v10M3 8h10',
  folder: 'M2 4.5h4l1.2 1.5H14v6.5H2z',
  close: 'M4 4l8 8M12 4l-8 8',
  menu: 'M2.5 4h11M2.5 8h11M2.5 12h11',
  down: 'M4 6l4 4 4-4',
  play: 'M5 3l8 5-8 5z',
  stop: 'M4 4h8v8H4z',
  plug: 'M6 2v3M10 2v3M4.5 5h7v2.5a3.5 3.5 0 0 1-7 0zM8 11v3',
  'play-all': 'M2.5 3.5l5 4.5-5 4.5zM8.5 3.5l5 4.5-5 4.5z',
  plan: 'M3 3h4v3H3zM9 10h4v3H9zM5 6v5.5h4',
  history: 'M2.5 8a5.5 5.5 0 1 0 1.6-3.9M2.5 2.5v2.8h2.8M8 5v3.2l2.2 1.6',
  script: 'M4 2h5.5L12 4.5V14H4zM9.5 2v2.5H12M6 7.5h4M6 10h4',
  snippet: 'M6 3.5L2.5 8 6 12.5M10 3.5l3.5 4.5-3.5 4.5',
  open: 'M2 4.5h4l1.2 1.5H14v6.5H2zM8 11V8M6.5 9.5L8 8l1.5 1.5',
  save: 'M3 3h8l2 2v8H3zM5.5 3v3h4V3M5.5 13V9.5h5V13',
  'save-as': 'M3 3h7l2 2v3M3 3v10h5M5.5 3v3h4V3M12 10v4M10 12h4',
  format: 'M2.5 4h11M5 8h8.5M2.5 12h11',
  assistant: 'M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2zM5.5 7h.01M8 7h.01M10.5 7h.01',
  monitor: 'M1.5 8.5h3l1.5-4 2.5 8 2-5.5 1 1.5h3',
  users: 'M6 7.5a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5zM1.5 14a4.5 4.5 0 0 1 9 0M10.5 2.8a2.5 2.5 0 0 1 0 4.5M12.5 9.5a4.5 4.5 0 0 1 2 4.5',
  key: 'M5.5 10.5a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM8.2 8.8L14 14.5M11.5 12l1.5-1.5',
  document: 'M4 2h5.5L12 4.5V14H4zM9.5 2v2.5H12',
};

export function Icon({ name, filled }: { name: keyof typeof PATHS | string; filled?: boolean }) {
  return (
    <svg className="icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"
      fill={filled ? 'currentColor' : 'none'} stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round">
      <path d={PATHS[name] ?? ''} />
    </svg>
  );
}

/** Ctrl+S (Cmd+S on a Mac) calls `save` while `active`, wherever the focus is, unless a dialog is open. */
export function useSaveKey(active: boolean, save: () => Promise<unknown>) {
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 's') {
        e.preventDefault();
        if (!document.querySelector('.modal-back')) void saveRef.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active]);
}

/** A drag handle between two panes; reports the pointer's movement in pixels. */
export function Splitter({ direction, onDrag, testid }: { direction: 'row' | 'column'; onDrag(delta: number): void; testid?: string }) {
  const start = (e: React.PointerEvent) => {
    e.preventDefault();
    let last = direction === 'row' ? e.clientX : e.clientY;
    const move = (m: PointerEvent) => {
      const now = direction === 'row' ? m.clientX : m.clientY;
      onDrag(now - last);
      last = now;
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      document.body.classList.remove('dragging');
    };
    document.body.classList.add('dragging');
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return <div className={`splitter splitter-${direction}`} onPointerDown={start} role="separator" data-testid={testid}
    aria-orientation={direction === 'row' ? 'vertical' : 'horizontal'} />;
}

/**
 * Small values kept across reloads in this browser profile (layout sizes, the
 * editor's text). Storage may be missing or refuse writes (a full quota, a page
 * origin without storage): then the values live only as long as the page.
 */
export const local = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // kept in the page only
    }
  },
  remove(key: string) {
    try {
      window.localStorage.removeItem(key);
    } catch {
      // nothing stored
    }
  },
};

/** A panel size kept with the workspace layout. */
export function storedSize(key: string, fallback: number): number {
  const v = layout().sizes[key];
  return typeof v === 'number' && v > 0 ? v : fallback;
}
export function storeSize(key: string, v: number) {
  updateLayout((s) => { s.sizes[key] = Math.round(v); });
}
