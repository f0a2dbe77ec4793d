// The records the screens exchange with the back end.

export type Environment = 'Local' | 'Development' | 'Staging' | 'Production';
export type SslMode = 'disable' | 'prefer' | 'require' | 'verify-ca' | 'verify-full';
export const SSL_MODES: SslMode[] = ['disable', 'prefer', 'require', 'verify-ca', 'verify-full'];
export const ENVIRONMENTS: Environment[] = ['Local', 'Development', 'Staging', 'Production'];

export type SshAuth = { method: 'password' } | { method: 'private_key'; path: string } | { method: 'agent' };
export interface SshHop { host: string; port: number; username: string; auth: SshAuth }
export interface SshTunnel { host: SshHop; jumps: SshHop[] }

export interface ConnConfig {
  engine: string;
  host: string;
  port: number;
  database: string;
  username: string;
  ssl_mode: SslMode;
  connect_timeout_secs: number;
  tls_files: { ca_file: string | null; client_cert_file: string | null; client_key_file: string | null };
  ssh: SshTunnel | null;
  read_only: boolean;
  options?: { keepalive_secs: number; connect_retries: number; idle_timeout_mins: number; pool_size: number };
  auth?: { method: string; [k: string]: unknown };
  properties?: Record<string, string>;
}

export interface ConnectionSummary {
  id: string;
  name: string;
  folder_id: string | null;
  environment: Environment;
  favorite: boolean;
  config: ConnConfig;
  has_password: boolean;
  created_at: number;
  last_used_at: number | null;
  ssh_secrets: boolean[];
}
export interface Folder { id: string; name: string }
export interface ConnectionList { connections: ConnectionSummary[]; folders: Folder[] }

export type PasswordChange = { action: 'keep' } | { action: 'set'; value: string } | { action: 'clear' };
export interface ConnectionDraft {
  id: string | null;
  name: string;
  folder_id: string | null;
  environment: Environment;
  favorite: boolean;
  config: ConnConfig;
  password: PasswordChange;
  ssh_secrets: PasswordChange[];
}

export interface EngineInfo {
  engine: string;
  name: string;
  mark: string;
  hue: number;
  group: string;
  language: string;
  default_port: number | null;
  available: boolean;
  beta: boolean;
  file_based: boolean;
  capabilities: Record<string, boolean>;
}

export interface ServerInfo { engine: string; version: string; latency_ms: number; user: string; database: string; read_only: boolean }
export interface ActionNote { available: boolean; note: string | null }
/** Which table actions the engine offers, with a note on each. */
export interface TableActions {
  truncate: ActionNote;
  truncate_restart_identity: boolean;
  truncate_cascade: boolean;
  truncate_disable_foreign_keys: boolean;
  empty: ActionNote;
  duplicate: ActionNote;
}
/** What the key browser of the server offers. */
export interface KeyspaceInfo { databases: number; memory_usage: boolean }
export type GrantLevel = 'server' | 'database' | 'schema' | 'schema_tables' | 'table';
export type RoleFlag = 'login' | 'superuser' | 'createdb' | 'createrole' | 'inherit' | 'replication' | 'bypassrls';
/** What the account administration of the server offers. */
export interface AccountModel {
  model: 'role' | 'user_host';
  flags: RoleFlag[];
  roles: boolean;
  connection_limit: boolean;
  valid_until: boolean;
  rename: boolean;
  lock: boolean;
  expire_password: boolean;
  resource_limits: boolean;
  owned_objects: boolean;
  levels: { level: GrantLevel; privileges: string[] }[];
}
export interface SessionOpened {
  session_id: string;
  connection: ConnectionSummary;
  server: ServerInfo;
  capabilities: Record<string, boolean>;
  flavor: string;
  documents?: unknown;
  keys?: KeyspaceInfo | null;
  users?: AccountModel | null;
  tunneled?: boolean;
  insecure: string | null;
  table_actions?: TableActions;
}

export type Cell =
  | { kind: 'null' }
  | { kind: 'text' | 'json'; value: string; truncated?: boolean }
  | { kind: 'number'; value: string }
  | { kind: 'bool'; value: boolean }
  | { kind: 'temporal'; value: string; zoned: boolean }
  | { kind: 'binary'; length: number; head_hex: string }
  | { kind: 'unsupported'; type_name: string; value: string | null };

export interface ColumnMeta { name: string; type_name: string; numeric: boolean }
export interface QueryResult {
  columns: ColumnMeta[];
  rows: Cell[][];
  has_more: boolean;
  command: string;
  affected: number | null;
  duration_ms: number;
  notices: string[];
  /** Kept by the page, not sent: the time of the pages fetched after the first. */
  paged_ms?: number;
}
export interface Outcome {
  index: number;
  from: number;
  to: number;
  result: QueryResult | null;
  error: import('./invoke').ErrorReply | null;
  can_fetch_more: boolean;
}
export type TxState = 'auto' | 'open' | 'failed';
export interface ConfirmationRequest {
  title: string;
  reasons: string[];
  require_typed_name: string | null;
  destructive: boolean;
  connection_name: string;
  environment: Environment;
}
/** The answer to a confirmation request, sent with the command again. */
export interface Confirmation { acknowledged: boolean; typed_name: string | null }
export type RunSqlAnswer =
  | { status: 'needs_confirmation'; request: ConfirmationRequest }
  | { status: 'done'; value: { outcomes: Outcome[]; skipped: number; duration_ms: number; tx: TxState;
      /** The run rolled back the transaction it opened itself, after a failed statement. */
      rolled_back?: boolean;
      /** The index of the statement that opened it: outcomes from there on were undone. */
      rolled_back_from?: number | null;
      /** Where `tx` comes from: the server's or driver's own word, or the statements' words. */
      tx_from?: 'server' | 'statements' } };
export interface FetchMoreAnswer { rows: Cell[][]; has_more: boolean; duration_ms: number }

export interface ObjectRef { kind: string; database: string; schema: string | null; name: string; parent?: string | null }
export interface TreeNode extends ObjectRef { expandable: boolean; row_estimate: number | null; comment: string | null; current: boolean }

export function cellText(c: Cell | undefined): string {
  if (!c) return '';
  switch (c.kind) {
    case 'null':
      return 'NULL';
    case 'bool':
      return c.value ? 'true' : 'false';
    case 'binary':
      return `0x${c.head_hex}${c.head_hex.length < c.length * 2 ? '…' : ''}`;
    case 'unsupported':
      return c.value ?? `(${c.type_name})`;
    default:
      return c.value;
  }
}

export interface ModelColumn { name: string; data_type: string; nullable: boolean; primary_key: boolean }
export interface ModelTable { object: ObjectRef; columns: ModelColumn[] }
export interface ForeignKey {
  name: string;
  source: ObjectRef;
  columns: string[];
  target: ObjectRef;
  target_columns: string[];
  on_update: string | null;
  on_delete: string | null;
}
export interface SchemaModel { tables: ModelTable[]; foreign_keys: ForeignKey[]; truncated: boolean }
