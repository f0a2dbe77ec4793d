import { describe, expect, it } from 'vitest';
import { EngineInfo } from '../api/api';
import { blankConfig, withEngine } from './connectionDefaults';

const engine = (name: string, over: Partial<EngineInfo> = {}): EngineInfo =>
  ({ engine: name, name, default_port: 443, file_based: false, available: true, beta: false, ...over }) as EngineInfo;

describe('a new connection checks a cloud engine\'s certificate', () => {
  const cases: [string, string][] = [
    ['dynamodb', 'verify-full'], ['elasticsearch', 'verify-full'], ['bigquery', 'verify-full'],
    ['snowflake', 'verify-full'], ['d1', 'verify-full'],
    ['postgres', 'prefer'], ['mysql', 'prefer'], ['redis', 'prefer'],
  ];
  it.each(cases)('%s starts at %s', (name, mode) => {
    expect(blankConfig(engine(name)).ssl_mode).toBe(mode);
  });

  it.each(cases)('picking %s in the editor gives %s', (name, mode) => {
    const from = blankConfig(engine('postgres'));
    const moved = withEngine(from, name, engine(name));
    expect(moved.engine).toBe(name);
    expect(moved.ssl_mode).toBe(mode);
    // Back to a database engine, the checked mode stays as it was.
    expect(withEngine({ ...moved, ssl_mode: 'verify-full' }, 'postgres', engine('postgres')).ssl_mode).toBe('verify-full');
  });

  it('keeps the typed host when moving to a cloud engine with a host', () => {
    const moved = withEngine({ ...blankConfig(engine('postgres')), host: 'dynamo.internal' }, 'dynamodb', engine('dynamodb'));
    expect(moved.host).toBe('dynamo.internal');
    expect(moved.port).toBe(443);
  });
});
