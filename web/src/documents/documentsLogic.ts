// The document browser's records and the choices it makes from them: requests,
// pages, counts, field trees and the checks before a write.
import { Cell, cellText, ConfirmationRequest, ObjectRef } from '../api/api';

/** What the connected engine's document browser offers (the `documents` entry of the connect answer). */
export interface DocumentProfile {
  language: string;
  filter_example: string;
  projection_example: string;
  sort: boolean;
  aggregation: boolean;
  validation: boolean;
  text_format: string;
  new_document: string;
  filtered_count: boolean;
}

export interface ValueNode { key: string; type_label: string; value: Cell; children: ValueNode[]; more: number }
export interface DocumentItem { key: string; label: string; size_bytes: number | null; text: string; truncated: boolean; fields: ValueNode[] }
export interface DocumentPage { documents: DocumentItem[]; next: string | null; duration_ms: number }
export interface DocumentIndex { name: string; keys: string; unique: boolean; props: [string, string][]; size_bytes: number | null }
export interface RowCount { count: number; exact: boolean }
export type DocumentChange =
  | { op: 'insert'; text: string }
  | { op: 'replace'; key: string; text: string }
  | { op: 'delete'; key: string; label: string };
export type DocumentWriteAnswer = { status: 'done'; value: string } | { status: 'needs_confirmation'; request: ConfirmationRequest };

/**
 * What a session without a document profile is offered: every part of the
 * screen, so that the back end's own answer (a refusal, on a relational
 * connection) is what the user sees.
 */
export const FALLBACK_PROFILE: DocumentProfile = {
  language: 'filter', filter_example: '', projection_example: '', sort: true, aggregation: true, validation: true,
  text_format: 'text', new_document: '{\n  \n}', filtered_count: true,
};

export function asProfile(v: unknown): DocumentProfile | null {
  if (!v || typeof v !== 'object') return null;
  const p = v as Partial<DocumentProfile>;
  if (typeof p.language !== 'string') return null;
  return { ...FALLBACK_PROFILE, ...p } as DocumentProfile;
}

/** The page sizes offered; the settings' page size joins them. */
export function pageSizes(setting: number | undefined): number[] {
  const base = [20, 50, 100, 200, 500];
  const n = setting && setting > 0 ? Math.min(setting, 5000) : 0;
  return n && !base.includes(n) ? [...base, n].sort((a, b) => a - b) : base;
}

export interface FindForm { filter: string; projection: string; sort: string }

/**
 * One page's request. The texts go as typed (the store reads them); a sort is
 * left out for an engine that takes none, and the cursor only past the first page.
 */
export function findRequest(object: ObjectRef, form: FindForm, profile: DocumentProfile, limit: number, cursor: string | null) {
  return {
    object,
    filter: form.filter,
    projection: form.projection,
    sort: profile.sort ? form.sort : '',
    ...(cursor != null ? { cursor } : {}),
    limit,
  };
}

/** A following page: its documents after the ones held, a key seen twice kept once (the later copy). */
export function appendPage(held: DocumentItem[], page: DocumentItem[]): DocumentItem[] {
  const keys = new Set(page.map((d) => d.key));
  return [...held.filter((d) => !keys.has(d.key)), ...page];
}

const n = (v: number) => v.toLocaleString('en-US');
/** What the browser's items are called, one and many. */
export type ItemWord = readonly [string, string];
export const DOCUMENT_WORD: ItemWord = ['document', 'documents'];
const docs = (v: number, word: ItemWord) => `${n(v)} ${v === 1 ? word[0] : word[1]}`;

/** The items of a graph's label are its nodes, those of a relationship type its relationships. */
export function itemWord(profile: DocumentProfile | null, object: ObjectRef | null): ItemWord {
  if (profile?.language !== 'Cypher') return DOCUMENT_WORD;
  return object?.kind === 'view' ? ['relationship', 'relationships'] : ['node', 'nodes'];
}

/** The count line: exact, estimated, or no count at all (a state of its own, never 0). */
export function countText(count: RowCount | null | undefined, filtered: boolean, word: ItemWord = DOCUMENT_WORD): string {
  if (count === undefined) return '';
  if (count === null) return filtered ? 'No count for this filter' : 'No count';
  return count.exact ? docs(count.count, word) : `about ${docs(count.count, word)}`;
}

export function heldText(held: number, more: boolean, word: ItemWord = DOCUMENT_WORD): string {
  return `${docs(held, word)} shown${more ? ', more to load' : ''}`;
}

export function sizeText(bytes: number | null): string {
  if (bytes == null) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}

/** A field's value for the tree: containers show how many children they have. */
export function nodeValue(node: ValueNode): string {
  if (node.children.length || node.more) {
    const total = node.children.length + node.more;
    return `${n(total)} ${total === 1 ? 'item' : 'items'}`;
  }
  return cellText(node.value);
}

/** Documents longer than this many UTF-8 bytes are refused by the back end. */
export const MAX_DOCUMENT_BYTES = 16 * 1024 * 1024;

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** Why a document text cannot be sent, or null. */
export function documentProblem(text: string): string | null {
  if (text.trim() === '') return 'Write the document first.';
  if (text.length > MAX_DOCUMENT_BYTES / 3 && utf8Length(text) > MAX_DOCUMENT_BYTES) {
    return 'Documents larger than 16 MB cannot be saved from the editor.';
  }
  return null;
}

/**
 * Whether a shown document can be edited: one whose text the engine cut
 * would be saved cut, losing the rest of it.
 */
/**
 * Why the browser offers no writes on this engine, or null when it does: a graph's nodes are changed with
 * Cypher, which the editor runs, so Edit and Save would only answer with that advice.
 */
export function documentWritesRefused(engine: string): string | null {
  return engine === 'neo4j' ? 'Change the graph with Cypher in the editor.' : null;
}

export function editable(d: DocumentItem): boolean {
  return !d.truncated;
}

/** The collection a typed name stands for, in the current database. */
export function collectionRef(database: string, name: string): ObjectRef {
  return { kind: 'table', database, schema: null, name: name.trim() };
}

/** The name of the text view's button for the engine's document format. */
export function formatLabel(format: string): string {
  if (/json/i.test(format)) return 'JSON';
  if (format === 'shell') return 'Shell';
  return 'Text';
}

/**
 * The first fields of a document as the list shows them under its label:
 * "name: Ann · age: 41 · tags: [3]", nested values by their kind and size,
 * the whole cut to `max` characters. The id is left out where the label names
 * it: `_id` always, an `id` only when its value is a word of the label (a
 * graph's label names the node's own id, and its `id` is a property like any).
 */
export function fieldsPreview(fields: ValueNode[], label = '', count = 3, max = 80): string {
  const words = new Set(label.split(/\s+/));
  const named = (f: ValueNode) => f.key === '_id' || (f.key === 'id' && !f.children.length && words.has(cellText(f.value)));
  const shown = fields.filter((f) => !named(f)).slice(0, count).map((f) => {
    const list = /array|list/i.test(f.type_label);
    const value = f.children.length || f.more
      ? `${list ? '[' : '{'}${f.children.length + f.more}${list ? ']' : '}'}`
      : cellText(f.value).replace(/\s+/g, ' ');
    return `${f.key}: ${value}`;
  });
  const text = shown.join(' · ');
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

/** Characters of a long label kept whole at its end, where ids that share their first bytes differ. */
export const LABEL_TAIL = 12;

/**
 * A label split for a list that cuts it in the middle: the head may be
 * shortened with an ellipsis, the tail always shows. Short labels stay whole.
 */
export function labelParts(label: string, tail = LABEL_TAIL): { head: string; tail: string } {
  const chars = Array.from(label);
  if (chars.length <= tail * 2) return { head: label, tail: '' };
  return { head: chars.slice(0, -tail).join(''), tail: chars.slice(-tail).join('') };
}
