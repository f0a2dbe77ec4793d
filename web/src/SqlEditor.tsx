import { forwardRef, useEffect, useImperativeHandle, useRef } from 'react';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { MSSQL, MySQL, PLSQL, PostgreSQL, SQLite, StandardSQL, sql, SQLDialect } from '@codemirror/lang-sql';
import { bracketMatching, HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { Compartment, EditorState, StateEffect, StateField } from '@codemirror/state';
import { Decoration, DecorationSet, EditorView, highlightActiveLine, keymap, lineNumbers } from '@codemirror/view';
import { tags } from '@lezer/highlight';

const DIALECTS: Record<string, SQLDialect> = {
  postgres: PostgreSQL, mysql: MySQL, sqlite: SQLite, sqlserver: MSSQL, oracle: PLSQL,
};
export const dialectFor = (flavor: string) => DIALECTS[flavor] ?? StandardSQL;

const setError = StateEffect.define<{ from: number; to: number } | null>();
const errorMark = Decoration.mark({ class: 'cm-sql-error' });
const errorField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(marks, tr) {
    marks = marks.map(tr.changes);
    for (const e of tr.effects) {
      if (e.is(setError)) marks = e.value && e.value.to > e.value.from ? Decoration.set([errorMark.range(e.value.from, e.value.to)]) : Decoration.none;
    }
    // Editing clears the mark: it no longer points at what ran.
    return tr.docChanged ? Decoration.none : marks;
  },
  provide: (f) => EditorView.decorations.from(f),
});

const highlight = HighlightStyle.define([
  { tag: tags.keyword, color: '#c792ea' },
  { tag: [tags.string, tags.special(tags.string)], color: '#c3e88d' },
  { tag: tags.number, color: '#f78c6c' },
  { tag: tags.comment, color: '#6b7280', fontStyle: 'italic' },
  { tag: [tags.typeName, tags.standard(tags.name)], color: '#82aaff' },
  { tag: tags.operator, color: '#89ddff' },
]);

export interface SqlEditorHandle {
  text(): string;
  selection(): { from: number; to: number };
  markError(range: { from: number; to: number } | null): void;
  setText(t: string): void;
  focus(): void;
}

export const SqlEditor = forwardRef<SqlEditorHandle, { flavor: string; initial: string; onRun(): void }>(function SqlEditor(
  { flavor, initial, onRun }, ref,
) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const lang = useRef(new Compartment());
  const run = useRef(onRun);
  run.current = onRun;

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: initial,
        extensions: [
          lineNumbers(), history(), bracketMatching(), highlightActiveLine(), highlightSelectionMatches(),
          syntaxHighlighting(highlight), errorField,
          lang.current.of(sql({ dialect: dialectFor(flavor), upperCaseKeywords: false })),
          keymap.of([
            { key: 'Mod-Enter', run: () => (run.current(), true) },
            indentWithTab, ...defaultKeymap, ...historyKeymap, ...searchKeymap,
          ]),
          EditorView.theme({}, { dark: true }),
        ],
      }),
    });
    view.current = v;
    return () => v.destroy();
    // The editor is made once; the dialect follows below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: lang.current.reconfigure(sql({ dialect: dialectFor(flavor) })) });
  }, [flavor]);

  useImperativeHandle(ref, () => ({
    text: () => view.current!.state.doc.toString(),
    selection: () => view.current!.state.selection.main,
    markError: (r) => {
      const v = view.current!;
      const len = v.state.doc.length;
      const range = r ? { from: Math.min(r.from, len), to: Math.min(r.to, len) } : null;
      v.dispatch({
        effects: setError.of(range),
        ...(range ? { selection: { anchor: range.from }, scrollIntoView: true } : {}),
      });
    },
    setText: (t) => {
      const v = view.current!;
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: t } });
    },
    focus: () => view.current?.focus(),
  }));

  return <div className="sql-editor" ref={host} data-testid="sql-editor" />;
});
