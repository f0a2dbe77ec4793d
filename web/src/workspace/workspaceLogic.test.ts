import { describe, expect, it } from 'vitest';
import { bindingIn, fieldText, userBindings, withBinding, parseField, SETTINGS_FIELDS, snippetMatches, Snippet, wordBefore, historyQuery, withAiProviders, keyPageLink, AiProviderRow, unsavedModelSource } from './workspaceLogic';

const snip = (prefix: string): Snippet => ({ id: prefix, name: prefix, prefix, body: `-- ${prefix}`, updated_at: 0 });

describe('settings form', () => {
  it('has one field for every member of the record', () => {
    const keys = SETTINGS_FIELDS.map((f) => f.key);
    expect(new Set(keys).size).toBe(keys.length);
    expect(keys.length).toBe(30);
  });

  it.each([
    ['number', { type: 'number', min: 10, max: 5000 }, ' 250 ', { value: 250 }],
    ['number, not a number', { type: 'number', min: 10, max: 5000 }, '2.5', 'error'],
    ['number, negative', { type: 'number', min: 0, max: 10 }, '-1', 'error'],
    ['number, over 32 bits', { type: 'number', min: 0, max: 10 }, '4294967296', 'error'],
    ['lines drop blanks', { type: 'lines' }, ' token \n\n  iban\n', { value: ['token', 'iban'] }],
    ['map', { type: 'map' }, 'run = Ctrl-Enter\n\n pg_dump = /usr/bin/pg_dump ', { value: { run: 'Ctrl-Enter', pg_dump: '/usr/bin/pg_dump' } }],
    ['map without =', { type: 'map' }, 'a = b\noops', 'error'],
    ['map value with =', { type: 'map' }, 'x = a=b', { value: { x: 'a=b' } }],
  ] as const)('reads %s', (_name, kind, input, want) => {
    const got = parseField(kind, input);
    if (want === 'error') expect(got).toHaveProperty('error');
    else expect(got).toEqual(want);
  });

  it('writes lists and maps back as the text it reads', () => {
    const map = { type: 'map' } as const;
    expect(parseField(map, fieldText(map, { a: '1', b: '2' }))).toEqual({ value: { a: '1', b: '2' } });
    const lines = { type: 'lines' } as const;
    expect(parseField(lines, fieldText(lines, ['x', 'y']))).toEqual({ value: ['x', 'y'] });
  });
});

describe('snippets', () => {
  it.each([
    ['select sel', 10, { from: 7, word: 'sel' }],
    ['a b-c_d e', 7, { from: 2, word: 'b-c_d' }],
    ['x (', 3, { from: 3, word: '' }],
    ['abc', 0, { from: 0, word: '' }],
  ] as const)('word before the caret of %j', (doc, caret, want) => {
    expect(wordBefore(doc, caret)).toEqual(want);
  });

  it('matches by prefix, exact match first, case-insensitive', () => {
    const list = [snip('selall'), snip('sel'), snip('upd'), snip('')];
    expect(snippetMatches('SEL', list).map((s) => s.prefix)).toEqual(['sel', 'selall']);
    expect(snippetMatches('', list)).toEqual([]);
    expect(snippetMatches('x', list)).toEqual([]);
  });
});

describe('history query', () => {
  it('leaves empty filters out', () => {
    expect(historyQuery('  ', '', null, null)).toMatchObject({ search: null, status: null, connection_id: null, before_id: null, limit: 100 });
    expect(historyQuery(' items ', 'error', 'c1', 40, 20)).toMatchObject({ search: 'items', status: 'error', connection_id: 'c1', before_id: 40, limit: 20 });
  });
});

describe('key bindings', () => {
  it('edits one action at a time and keeps every other line', () => {
    const text = 'run_script = Ctrl+Alt+R\nlegacy = Ctrl+L';
    expect(bindingIn(text, 'run_script')).toBe('Ctrl+Alt+R');
    expect(bindingIn(text, 'save')).toBe('');
    expect(withBinding(text, 'save', 'Mod-s')).toBe('run_script = Ctrl+Alt+R\nlegacy = Ctrl+L\nsave = Mod-s');
    expect(withBinding(text, 'run_script', 'F5')).toBe('legacy = Ctrl+L\nrun_script = F5');
    expect(withBinding(text, 'run_script', '  ')).toBe('legacy = Ctrl+L');
    // An action whose name starts another's is not touched.
    expect(withBinding('run_statement = F9\nrun = x', 'run_script', 'F5')).toBe('run_statement = F9\nrun = x\nrun_script = F5');
    expect(parseField({ type: 'keys' }, withBinding('', 'format', 'Shift+F8'))).toEqual({ value: { format: 'Shift+F8' } });
  });


  it.each([
    [{ run_script: 'Ctrl+Alt+R' }, [{ action: 'run_script', key: 'Ctrl-Alt-r' }]],
    [{ save: 'Mod-s' }, [{ action: 'save', key: 'Mod-s' }]],
    [{ format: 'Shift+F8' }, [{ action: 'format', key: 'Shift-F8' }]],
    [{ format: 'Ctrl+-' }, [{ action: 'format', key: 'Ctrl--' }]],
    [{ unknown: 'Ctrl+U', save: '  ' }, []],
    [undefined, []],
  ] as const)('%j', (map, want) => {
    expect(userBindings(map as Record<string, string> | undefined)).toEqual(want);
  });
});

describe('AI settings', () => {
  const row = (provider: string, name: string, key_url = ''): AiProviderRow =>
    ({ provider, name, base_url: '', default_model: null, key_required: true, key_url });

  it('offers the providers the back end lists, by their names', () => {
    const fields = withAiProviders(SETTINGS_FIELDS, [row('anthropic', 'Claude (Anthropic)'), row('newcomer', 'Newcomer AI')]);
    const kind = fields.find((f) => f.key === 'ai_provider')!.kind;
    expect(kind).toEqual({ type: 'choice', options: ['anthropic', 'newcomer'], labels: { anthropic: 'Claude (Anthropic)', newcomer: 'Newcomer AI' } });
    // Without the list nothing is invented; the stored value stays choosable on the screen.
    expect(SETTINGS_FIELDS.find((f) => f.key === 'ai_provider')!.kind).toEqual({ type: 'choice', options: [] });
  });

  it.each([
    ['https://console.anthropic.com/settings/keys', 'https://console.anthropic.com/settings/keys'],
    ['', null],
    ['javascript:alert(1)', null],
    ['http://keys.example/', null],
  ])('links the key page %s only over https', (url, link) => {
    expect(keyPageLink(url)).toBe(link);
  });
});

describe('load models from what is saved', () => {
  const name = (p: string) => ({ anthropic: 'Claude (Anthropic)', openai: 'OpenAI', custom: 'Custom (OpenAI-compatible)' }[p] ?? p);
  const saved = { ai_provider: 'anthropic', ai_endpoint: '' };
  const cases: [{ ai_provider: string; ai_endpoint: string }, string, RegExp | null][] = [
    [saved, '', null],
    // Blanks around an endpoint are dropped by the save, so they change nothing.
    [{ ai_provider: 'anthropic', ai_endpoint: '  ' }, '   ', null],
    [{ ai_provider: 'openai', ai_endpoint: '' }, '', /saved provider \(Claude \(Anthropic\)\).*models of the provider chosen here\.$/],
    [{ ai_provider: 'anthropic', ai_endpoint: 'http://127.0.0.1:1/v1' }, '', /models of the endpoint chosen here\.$/],
    [{ ai_provider: 'custom', ai_endpoint: 'http://127.0.0.1:1/v1' }, 'sk-1', /provider and endpoint chosen here\.$/],
    [saved, 'sk-typed', /^Load models uses the stored Claude \(Anthropic\) key\. Save the key typed here first/],
  ];
  it.each(cases)('%o with key %j', (shown, key, want) => {
    const got = unsavedModelSource(shown, saved, key, name);
    if (want) expect(got).toMatch(want);
    else expect(got).toBeNull();
  });
});
