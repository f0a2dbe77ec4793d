import { forwardRef, useEffect, useImperativeHandle, useRef } from 'react';
import { autocompletion, closeBrackets, closeBracketsKeymap, closeCompletion, CompletionContext, completionKeymap } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { Cassandra, MSSQL, MySQL, PLSQL, PostgreSQL, SQLite, StandardSQL, sql, SQLDialect, SQLNamespace } from '@codemirror/lang-sql';
import { bracketMatching, HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { Compartment, EditorState, Prec, StateEffect, StateField } from '@codemirror/state';
import { Decoration, DecorationSet, EditorView, highlightActiveLine, keymap, lineNumbers } from '@codemirror/view';
import { tags } from '@lezer/highlight';
import { KeyAction, Snippet, snippetMatches, userBindings, wordBefore } from '../workspace/workspaceLogic';

const DIALECTS: Record<string, SQLDialect> = {
  postgres: PostgreSQL, mysql: MySQL, sqlite: SQLite, sqlserver: MSSQL, oracle: PLSQL, cql: Cassandra,
  duckdb: PostgreSQL, vertica: PostgreSQL,
};
export const dialectFor = (flavor: string) => DIALECTS[flavor] ?? StandardSQL;

/** What the editor completes besides the dialect's keywords. */
export interface CompletionSchema {
  namespace: SQLNamespace;
  defaultSchema?: string;
}

function rangeField(cls: string, clearOnEdit: boolean) {
  const set = StateEffect.define<{ from: number; to: number } | null>();
  const mark = Decoration.mark({ class: cls });
  const field = StateField.define<DecorationSet>({
    create: () => Decoration.none,
    update(marks, tr) {
      marks = marks.map(tr.changes);
      for (const e of tr.effects) {
        if (e.is(set)) marks = e.value && e.value.to > e.value.from ? Decoration.set([mark.range(e.value.from, e.value.to)]) : Decoration.none;
      }
      return clearOnEdit && tr.docChanged ? Decoration.none : marks;
    },
    provide: (f) => EditorView.decorations.from(f),
  });
  return { set, field };
}

// Editing clears the error mark: it no longer points at what ran.
const errorMark = rangeField('cm-sql-error', true);
// The brief highlight of what a run sent.
const ranMark = rangeField('cm-ran', false);

const highlight = HighlightStyle.define([
  { tag: tags.keyword, color: '#c792ea' },
  { tag: [tags.string, tags.special(tags.string)], color: '#c3e88d' },
  { tag: tags.number, color: '#f78c6c' },
  { tag: tags.comment, color: '#6b7280', fontStyle: 'italic' },
  { tag: [tags.typeName, tags.standard(tags.name)], color: '#82aaff' },
  { tag: tags.operator, color: '#89ddff' },
]);

function snippetCompletions(ctx: CompletionContext, snippets: Snippet[]) {
  const { from, word } = wordBefore(ctx.state.doc.sliceString(Math.max(0, ctx.pos - 200), ctx.pos), Math.min(ctx.pos, 200));
  const matches = snippetMatches(word, snippets);
  if (!matches.length) return null;
  const start = ctx.pos - (Math.min(ctx.pos, 200) - from);
  return {
    from: start,
    options: matches.map((s) => ({ label: s.prefix, detail: s.name, type: 'text', apply: s.body, boost: 50 })),
    validFor: /^[\w-]*$/,
  };
}

// The user's bindings come before the built-in ones.
function bindings(keys: Record<string, string> | undefined, callbacks: { current: { onAction?(a: KeyAction): void } }) {
  return Prec.highest(keymap.of(userBindings(keys).map(({ action, key }) => ({
    key,
    preventDefault: true,
    run: (v: EditorView) => (closeCompletion(v), callbacks.current.onAction?.(action), true),
  }))));
}

export type RunMode = 'statement' | 'script';

export interface SqlEditorHandle {
  text(): string;
  selection(): { from: number; to: number };
  markError(range: { from: number; to: number } | null): void;
  /** Highlights a range for a moment (what a run sent). */
  flash(range: { from: number; to: number }): void;
  setText(t: string): void;
  /** Replaces the selection (or inserts at the caret). */
  replaceSelection(t: string): void;
  /** Adds text on a line of its own at the end and puts the caret on it. */
  append(t: string): void;
  focus(): void;
  closeCompletion(): void;
}

interface Props {
  flavor: string;
  initial: string;
  schema: CompletionSchema | null;
  onRun(mode: RunMode): void;
  onEscape(): boolean;
  onChange?(text: string): void;
  /** Offered in the completion list by their prefix. */
  snippets?: Snippet[];
  /** The user's key bindings (the keymap setting) and what runs them. */
  keys?: Record<string, string>;
  onAction?(action: KeyAction): void;
}

function language(flavor: string, schema: CompletionSchema | null) {
  return sql({
    dialect: dialectFor(flavor),
    upperCaseKeywords: false,
    ...(schema ? { schema: schema.namespace, defaultSchema: schema.defaultSchema } : {}),
  });
}

export const SqlEditor = forwardRef<SqlEditorHandle, Props>(function SqlEditor({ flavor, initial, schema, onRun, onEscape, onChange, snippets, keys, onAction }, ref) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const lang = useRef(new Compartment());
  const callbacks = useRef({ onRun, onEscape, onChange, snippets, onAction });
  callbacks.current = { onRun, onEscape, onChange, snippets, onAction };
  const userKeys = useRef(new Compartment());
  const flashTimer = useRef<number | undefined>(undefined);
  const changeTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    const snippetData = [{ autocomplete: (ctx: CompletionContext) => snippetCompletions(ctx, callbacks.current.snippets ?? []) }];
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: initial,
        extensions: [
          lineNumbers(), history(), bracketMatching(), closeBrackets(), highlightActiveLine(), highlightSelectionMatches(),
          syntaxHighlighting(highlight), errorMark.field, ranMark.field,
          lang.current.of(language(flavor, schema)),
          userKeys.current.of(bindings(keys, callbacks)),
          autocompletion({ activateOnTyping: true, icons: false }),
          // One source for the editor's life: the completion keeps its results by the source's identity.
          EditorState.languageData.of(() => snippetData),
          Prec.highest(keymap.of([
            // A run closes the completion list: it belongs to the text being typed, not to what ran.
            { key: 'Mod-Enter', run: (v) => (closeCompletion(v), callbacks.current.onRun('statement'), true) },
            { key: 'Shift-Mod-Enter', run: (v) => (closeCompletion(v), callbacks.current.onRun('script'), true) },
          ])),
          keymap.of([
            ...closeBracketsKeymap, ...completionKeymap,
            { key: 'Escape', run: () => callbacks.current.onEscape() },
            indentWithTab, ...defaultKeymap, ...historyKeymap, ...searchKeymap,
          ]),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged) return;
            // Reported after a pause in typing: the listener copies the whole text.
            window.clearTimeout(changeTimer.current);
            changeTimer.current = window.setTimeout(() => {
              if (view.current) callbacks.current.onChange?.(view.current.state.doc.toString());
            }, 250);
          }),
          EditorView.theme({}, { dark: true }),
        ],
      }),
    });
    view.current = v;
    return () => {
      window.clearTimeout(flashTimer.current);
      window.clearTimeout(changeTimer.current);
      // The last edits still reach the listener (the text kept for the connection).
      callbacks.current.onChange?.(v.state.doc.toString());
      v.destroy();
    };
    // The editor is made once; the language follows below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: lang.current.reconfigure(language(flavor, schema)) });
  }, [flavor, schema]);

  useEffect(() => {
    view.current?.dispatch({ effects: userKeys.current.reconfigure(bindings(keys, callbacks)) });
  }, [keys]);

  useImperativeHandle(ref, () => ({
    text: () => view.current!.state.doc.toString(),
    selection: () => view.current!.state.selection.main,
    markError: (r) => {
      const v = view.current!;
      const len = v.state.doc.length;
      const range = r ? { from: Math.min(r.from, len), to: Math.min(r.to, len) } : null;
      v.dispatch({
        effects: errorMark.set.of(range),
        ...(range ? { selection: { anchor: range.from }, scrollIntoView: true } : {}),
      });
    },
    flash: (r) => {
      const v = view.current!;
      const len = v.state.doc.length;
      v.dispatch({ effects: ranMark.set.of({ from: Math.min(r.from, len), to: Math.min(r.to, len) }) });
      window.clearTimeout(flashTimer.current);
      flashTimer.current = window.setTimeout(() => view.current?.dispatch({ effects: ranMark.set.of(null) }), 700);
    },
    setText: (t) => {
      const v = view.current!;
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: t } });
    },
    replaceSelection: (t) => {
      const v = view.current!;
      v.dispatch(v.state.replaceSelection(t));
      v.focus();
    },
    append: (t) => {
      const v = view.current!;
      const doc = v.state.doc.toString();
      const sep = doc.trim() === '' ? '' : doc.endsWith('\n\n') ? '' : doc.endsWith('\n') ? '\n' : '\n\n';
      const at = doc.trim() === '' ? 0 : doc.length + sep.length;
      v.dispatch({
        changes: doc.trim() === '' ? { from: 0, to: doc.length, insert: t } : { from: doc.length, insert: sep + t },
        selection: { anchor: at },
        scrollIntoView: true,
      });
      v.focus();
    },
    focus: () => view.current?.focus(),
    closeCompletion: () => { if (view.current) closeCompletion(view.current); },
  }));

  return <div className="sql-editor" ref={host} data-testid="sql-editor" />;
});
