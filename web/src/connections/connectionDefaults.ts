import { ConnConfig, EngineInfo, SslMode } from '../api/api';

/** The engines reached at a cloud provider: their new connections check the
 *  server's certificate and host name, so that no key, token or password goes
 *  to an unchecked peer. */
export const CLOUD_ENGINES: ReadonlySet<string> = new Set(['dynamodb', 'elasticsearch', 'bigquery', 'snowflake', 'd1']);

/** The TLS mode a new connection of `engine` starts with. */
export function defaultSslMode(engine: string): SslMode {
  return CLOUD_ENGINES.has(engine) ? 'verify-full' : 'prefer';
}

/** A new connection's fields for `engine` (PostgreSQL when none is known). */
export function blankConfig(engine: EngineInfo | undefined): ConnConfig {
  const kind = engine?.engine ?? 'postgres';
  return {
    engine: kind,
    host: engine?.file_based ? '' : 'localhost',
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
  return {
    ...c,
    engine,
    port: next?.default_port ?? 0,
    host: next?.file_based ? '' : c.host || 'localhost',
    ...(CLOUD_ENGINES.has(engine) ? { ssl_mode: 'verify-full' as SslMode } : {}),
  };
}
