import { describe, expect, it } from 'vitest';
import { EngineInfo } from '../api/api';
import { blankConfig, isLocalHost, newFileText, preferOffered, secretFieldOf, SERVICE_HOSTS, serverKindNote, withEngine } from './connectionDefaults';

const engine = (name: string, over: Partial<EngineInfo> = {}): EngineInfo =>
  ({ engine: name, name, default_port: 443, file_based: false, available: true, beta: false, ...over }) as EngineInfo;

describe('a new connection checks a cloud engine\'s certificate', () => {
  const cases: [string, string][] = [
    ['dynamodb', 'verify-full'], ['elasticsearch', 'verify-full'], ['bigquery', 'verify-full'],
    ['snowflake', 'verify-full'], ['d1', 'verify-full'], ['libsql', 'verify-full'],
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

describe('a service kind starts without a host', () => {
  it.each(['dynamodb', 'd1', 'snowflake', 'libsql'])('%s: empty host, the provider\'s host as example, checked TLS', (name) => {
    const fresh = blankConfig(engine(name));
    expect(fresh.host).toBe('');
    expect(fresh.ssl_mode).toBe('verify-full');
    expect(SERVICE_HOSTS[name]).toMatch(/\./);
    // Picked in a form that still holds the local default, the host empties too.
    expect(withEngine(blankConfig(engine('postgres')), name, engine(name)).host).toBe('');
  });

  it.each(['postgres', 'mysql', 'redis', 'elasticsearch'])('%s keeps localhost', (name) => {
    expect(blankConfig(engine(name)).host).toBe('localhost');
    // Back from a service kind with no host, the local default returns.
    expect(withEngine(blankConfig(engine('d1')), name, engine(name)).host).toBe('localhost');
  });

  it.each([
    ['localhost', true], ['LOCALHOST', true], ['127.0.0.1', true], ['127.10.0.3', true], ['::1', true], ['[::1]', true],
    ['db.localhost', true], ['127.0.0.1.example.com', false], ['10.0.0.5', false], ['dynamodb.eu-west-1.amazonaws.com', false], ['', false],
  ])('%s is local: %s', (host, local) => expect(isLocalHost(host as string)).toBe(local));

  it.each([
    ['dynamodb', 'dynamodb.eu-west-1.amazonaws.com', false], ['dynamodb', '', false], ['dynamodb', 'localhost', true],
    ['d1', 'api.cloudflare.com', false], ['snowflake', 'acme.snowflakecomputing.com', false], ['libsql', '127.0.0.1', true],
    ['elasticsearch', 'es.example.com', false], ['postgres', 'db.example.com', true],
  ])('prefer for %s at "%s": %s', (name, host, offered) => expect(preferOffered(name as string, host as string)).toBe(offered));
});

describe('a server of another kind of the family is named', () => {
  it.each([
    ['cockroachdb', 'PostgreSQL 15.18', 'CockroachDB', 'This server reports PostgreSQL 15.18, not CockroachDB.'],
    ['postgres', 'CockroachDB 23.1.11', 'PostgreSQL', 'This server reports CockroachDB 23.1.11, not PostgreSQL.'],
    ['postgres', 'Greenplum 7.0.0 (PostgreSQL 12.12)', 'PostgreSQL', 'This server reports Greenplum 7.0.0 (PostgreSQL 12.12), not PostgreSQL.'],
    ['redshift', 'PostgreSQL 16.2', 'Amazon Redshift', 'This server reports PostgreSQL 16.2, not Amazon Redshift.'],
    ['mysql', 'MariaDB 10.11.6', 'MySQL', 'This server reports MariaDB 10.11.6, not MySQL.'],
    ['mariadb', 'MySQL 8.0.36', 'MariaDB', 'This server reports MySQL 8.0.36, not MariaDB.'],
    ['singlestore', 'MySQL 8.0.36', 'SingleStore', 'This server reports MySQL 8.0.36, not SingleStore.'],
    ['valkey', 'Redis 7.0.15', 'Valkey', 'This server reports Redis 7.0.15, not Valkey.'],
    ['dragonfly', 'Redis 7.0.15', 'Dragonfly', 'This server reports Redis 7.0.15, not Dragonfly.'],
    ['redis', 'Dragonfly 1.21.2', 'Redis', 'This server reports Dragonfly 1.21.2, not Redis.'],
    ['scylladb', 'Cassandra 4.1.3', 'ScyllaDB', 'This server reports Cassandra 4.1.3, not ScyllaDB.'],
    ['cassandra', 'ScyllaDB 5.4.9', 'Cassandra', 'This server reports ScyllaDB 5.4.9, not Cassandra.'],
    ['valkey', 'Valkey 8.0.1', 'Valkey', null],
    // The right kind, a version of no known label, another family or a kind without labels: nothing.
    ['postgres', 'PostgreSQL 15.18', 'PostgreSQL', null],
    ['greenplum', 'Greenplum 7.0.0 (PostgreSQL 12.12)', 'Greenplum', null],
    ['mariadb', 'MariaDB 11.4.2', 'MariaDB', null],
    ['postgres', 'Supabase 15', 'PostgreSQL', null],
    ['postgres', 'MySQL 8.0.36', 'PostgreSQL', null],
    ['postgres', 'Redis 7.0.15', 'PostgreSQL', null],
    ['cockroachdb', '', 'CockroachDB', null],
  ])('%s answered by "%s"', (engine, version, name, note) => expect(serverKindNote(engine, version, name)).toBe(note));
});

describe('secretFieldOf: the field a refused secret belongs to', () => {
  it.each<[string, 'password' | number | null]>([
    ['The password holds a NUL character, which cannot be sent: the connection was not opened.', 'password'],
    ['The password of SSH hop 1 holds a NUL character, which cannot be sent: the connection was not opened.', 0],
    ['The key passphrase of SSH hop 3 holds a NUL character, which cannot be sent: the connection was not opened.', 2],
    ['Password authentication failed for user "app".', null],
  ])('%s', (message, want) => {
    expect(secretFieldOf(message)).toBe(want);
  });
});

describe('newFileText', () => {
  it.each([
    ['/d/new.duckdb does not exist.', 'Connecting creates it as a new, empty database.', '/d/new.duckdb does not exist: connecting creates it as a new, empty database.'],
    ['/d/new.db does not exist.', null, '/d/new.db does not exist.'],
  ])('%s + %s', (message, action, text) => expect(newFileText(message, action)).toBe(text));
});
