import { describe, expect, it } from 'vitest';

// The front end's layering: the page (App, main) above the screens, each in its
// folder, above the shared pieces in ui/ and api/, which import no screen.
const SHARED = new Set(['ui', 'api']);

const sources = import.meta.glob(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts'], { query: '?raw', import: 'default', eager: true }) as Record<string, string>;

/** The relative imports of a source, each as its importer's folder path to the target, without the leading "./". */
function relativeImports(text: string): string[] {
  const found: string[] = [];
  const pattern = /(?:\bfrom\s*|\bimport\s*\(\s*|^\s*import\s+)(['"])(\.{1,2}\/[^'"]*)\1/gm;
  for (const m of text.matchAll(pattern)) found.push(m[2]);
  return found;
}

function resolve(from: string, spec: string, known: Set<string>): string | null {
  const parts = from.split('/').slice(0, -1);
  for (const p of spec.split('/')) {
    if (p === '..') parts.pop();
    else if (p !== '.') parts.push(p);
  }
  const base = parts.join('/');
  return [base, `${base}.ts`, `${base}.tsx`].find((c) => known.has(c)) ?? null;
}

/** The import graph of the sources: each file (as "folder/name.ext") to the files it imports. */
function importGraph(files: Record<string, string>): Map<string, string[]> {
  const known = new Set(Object.keys(files));
  const graph = new Map<string, string[]>();
  for (const [file, text] of Object.entries(files)) {
    graph.set(file, relativeImports(text).flatMap((s) => resolve(file, s, known) ?? []));
  }
  return graph;
}

/** The first import circle found, as the files around it (the first repeated at the end), or null. */
function findCircle(graph: Map<string, string[]>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const trail: string[] = [];
  const visit = (n: string): string[] | null => {
    if (state.get(n) === 'done') return null;
    if (state.get(n) === 'open') return [...trail.slice(trail.indexOf(n)), n];
    state.set(n, 'open');
    trail.push(n);
    for (const m of graph.get(n) ?? []) {
      const c = visit(m);
      if (c) return c;
    }
    trail.pop();
    state.set(n, 'done');
    return null;
  };
  for (const n of graph.keys()) {
    const c = visit(n);
    if (c) return c;
  }
  return null;
}

const folderOf = (file: string) => (file.includes('/') ? file.slice(0, file.lastIndexOf('/')) : '');

/** Imports that break the layering: into the page from below, or into a screen from ui/ or api/. */
function layerBreaks(graph: Map<string, string[]>): string[] {
  const out: string[] = [];
  for (const [file, targets] of graph) {
    const from = folderOf(file).split('/')[0];
    for (const t of targets) {
      const to = folderOf(t).split('/')[0];
      if (from !== '' && to === '') out.push(`${file} imports the page's ${t}`);
      else if (SHARED.has(from) && !SHARED.has(to)) out.push(`${file} imports the screen ${t}`);
    }
  }
  return out;
}

/** The same graph between top folders: a screen that imports another, which imports it back, is a circle too. */
function folderGraph(graph: Map<string, string[]>): Map<string, string[]> {
  const out = new Map<string, Set<string>>();
  for (const [file, targets] of graph) {
    const from = folderOf(file).split('/')[0];
    for (const t of targets) {
      const to = folderOf(t).split('/')[0];
      if (to !== from) out.set(from, (out.get(from) ?? new Set()).add(to));
    }
  }
  return new Map([...out].map(([k, v]) => [k, [...v]]));
}

const strip = (files: Record<string, string>) => Object.fromEntries(Object.entries(files).map(([k, v]) => [k.replace(/^\.\//, ''), v]));

describe('the import check', () => {
  it('reads static, side-effect and dynamic imports, and only relative ones', () => {
    const text = "import { a } from './a';\nimport {\n  b,\n} from \"../b/b\";\nimport './c.css';\nconst d = import('./d');\nimport { e } from 'react';\n";
    expect(relativeImports(text)).toEqual(['./a', '../b/b', './c.css', './d']);
  });

  it('finds a circle through several files and a folder that imports upward', () => {
    const files = {
      'App.tsx': "import { s } from './session/Session';",
      'session/Session.tsx': "import { Confirm } from '../ui/Confirm';",
      'ui/Confirm.tsx': "import { t } from '../table/Table';",
      'table/Table.tsx': "import { s } from '../session/Session';\nimport { App } from '../App';",
    };
    const graph = importGraph(files);
    expect(findCircle(graph)).toEqual(['session/Session.tsx', 'ui/Confirm.tsx', 'table/Table.tsx', 'session/Session.tsx']);
    expect(layerBreaks(graph)).toEqual(['ui/Confirm.tsx imports the screen table/Table.tsx', "table/Table.tsx imports the page's App.tsx"]);
    expect(findCircle(importGraph({ 'a/x.ts': "import '../b/y';", 'b/y.ts': "import '../a/z';", 'a/z.ts': '' }))).toBeNull();
    expect(findCircle(folderGraph(importGraph({ 'a/x.ts': "import '../b/y';", 'b/y.ts': "import '../a/z';", 'a/z.ts': '' })))).toEqual(['a', 'b', 'a']);
  });
});

describe('the front end', () => {
  const graph = importGraph(strip(sources));

  it('is read whole', () => {
    expect(graph.get('session/Session.tsx')).toContain('ui/Confirm.tsx');
  });

  it('has no import circle, between files or between folders', () => {
    expect(findCircle(graph)).toBeNull();
    expect(findCircle(folderGraph(graph))).toBeNull();
  });

  it('imports no screen from ui/ or api/, and nothing imports the page', () => {
    expect(layerBreaks(graph)).toEqual([]);
  });
});
