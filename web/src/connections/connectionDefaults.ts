import { ConnConfig, EngineInfo, SslMode } from '../api/api';

/** The engines reached at a cloud provider: their new connections check the
 *  server's certificate and host name, so that no key, token or password goes
 *  to an unchecked peer. */
export const CLOUD_ENGINES: ReadonlySet<string> = new Set(['dynamodb', 'elasticsearch', 'bigquery', 'snowflake', 'd1', 'libsql']);

/** The service kinds: their host is the provider's, so a new form starts with
 *  none and shows the provider's host as the example. */
export const SERVICE_HOSTS: Readonly<Record<string, string>> = {
  dynamodb: 'dynamodb.eu-west-1.amazonaws.com',
  d1: 'api.cloudflare.com',
  snowflake: 'myorg-myaccount.snowflakecomputing.com',
  libsql: 'my-db-myorg.turso.io',
};

/** A host on this machine: localhost, 127.x.x.x or ::1. */
export function isLocalHost(host: string): boolean {
  const h = host.trim().toLowerCase().replace(/^\[(.*)\]$/, '$1').replace(/\.$/, '');
  return h === 'localhost' || h.endsWith('.localhost') || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h) || h === '::1' || h === '0:0:0:0:0:0:0:1';
}

/** Whether the TLS mode that may fall back to plain text is offered: a cloud
 *  kind may fall back only on an endpoint of this machine (a local emulator). */
export function preferOffered(engine: string, host: string): boolean {
  return !CLOUD_ENGINES.has(engine) || isLocalHost(host);
}

/** The TLS mode a new connection of `engine` starts with. */
export function defaultSslMode(engine: string): SslMode {
  return CLOUD_ENGINES.has(engine) ? 'verify-full' : 'prefer';
}

/** A new connection's fields for `engine` (PostgreSQL when none is known). */
export function blankConfig(engine: EngineInfo | undefined): ConnConfig {
  const kind = engine?.engine ?? 'postgres';
  return {
    engine: kind,
    host: engine?.file_based || SERVICE_HOSTS[kind] !== undefined ? '' : 'localhost',
    port: engine?.default_port ?? 0,
    database: '',
    username: '',
    ssl_mode: defaultSslMode(kind),
    connect_timeout_secs: 10,
    tls_files: { ca_file: null, client_cert_file: null, client_key_file: null },
    ssh: null,
    read_only: false,
  };
}

/** The fields after the engine picker moved to `engine`: BigQuery has no host
 *  of its own, and a cloud engine starts checked whatever the mode was. */
export function withEngine(c: ConnConfig, engine: string, next: EngineInfo | undefined): ConnConfig {
  if (engine === 'bigquery') {
    return { ...c, engine, port: 0, host: '', ssh: null, ssl_mode: 'verify-full', auth: c.auth ?? { method: 'password' } };
  }
  // A service kind keeps a host the user typed, not the local default.
  const service = SERVICE_HOSTS[engine] !== undefined;
  const host = next?.file_based ? '' : service ? (c.host.trim() === 'localhost' ? '' : c.host) : c.host || 'localhost';
  return {
    ...c,
    engine,
    port: next?.default_port ?? 0,
    host,
    ...(CLOUD_ENGINES.has(engine) ? { ssl_mode: 'verify-full' as SslMode } : {}),
  };
}

// What the servers of one protocol family put first in the version a test
// answers: a kind picked wrongly within the family shows there.
const VERSION_LABELS: Readonly<Record<string, { family: 'postgres' | 'mysql' | 'redis' | 'cql'; label: RegExp }>> = {
  postgres: { family: 'postgres', label: /^PostgreSQL\b/ },
  cockroachdb: { family: 'postgres', label: /^CockroachDB\b/ },
  redshift: { family: 'postgres', label: /^Amazon Redshift\b/ },
  greenplum: { family: 'postgres', label: /^(Greenplum|Apache Cloudberry|Cloudberry)\b/ },
  mysql: { family: 'mysql', label: /^MySQL\b/ },
  mariadb: { family: 'mysql', label: /^MariaDB\b/ },
  singlestore: { family: 'mysql', label: /^SingleStore\b/ },
  redis: { family: 'redis', label: /^Redis\b/ },
  valkey: { family: 'redis', label: /^Valkey\b/ },
  dragonfly: { family: 'redis', label: /^Dragonfly\b/ },
  cassandra: { family: 'cql', label: /^Cassandra\b/ },
  scylladb: { family: 'cql', label: /^ScyllaDB\b/ },
};

/** A note when the server that answered a test is another kind of its family
 *  than the one chosen ("This server reports PostgreSQL 15.18, not CockroachDB."). */
export function serverKindNote(engine: string, version: string | undefined, engineName: string): string | null {
  const chosen = VERSION_LABELS[engine];
  const v = (version ?? '').trim();
  if (!chosen || !v || chosen.label.test(v)) return null;
  const other = Object.values(VERSION_LABELS).some((k) => k.family === chosen.family && k.label.test(v));
  return other ? `This server reports ${v}, not ${engineName}.` : null;
}

/** The secret field a refusal of the back end is about: 'password', or the index of an SSH hop's secret; null for none. */
export function secretFieldOf(message: string): 'password' | number | null {
  if (/^The password holds /.test(message)) return 'password';
  const hop = /^The (?:password|key passphrase) of SSH hop (\d+) holds /.exec(message);
  return hop ? Number(hop[1]) - 1 : null;
}

/**
 * A test's answer that the file is not there yet, and what connecting does about it, as one sentence:
 * "… does not exist: connecting creates it as a new, empty database."
 */
export function newFileText(message: string, action: string | null | undefined): string {
  if (!action) return message;
  const lead = message.replace(/\.\s*$/, '');
  return `${lead}: ${action.charAt(0).toLowerCase()}${action.slice(1)}`;
}
