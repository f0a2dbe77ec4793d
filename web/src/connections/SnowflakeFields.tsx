/**
 * Snowflake's own fields, saved as the profile's properties: the account
 * (else the host's first label), the warehouse, role and schema the session
 * starts in, and a private key file that signs in instead of the password.
 */
export function SnowflakeFields({ prop, setProp }: { prop: (k: string) => string; setProp: (k: string, v: string) => void }) {
  const field = (key: string, label: string, placeholder: string) => (
    <label className="field">
      <span>{label}</span>
      <input data-testid={`snowflake-${key.replace(/_/g, '-')}`} value={prop(key)} placeholder={placeholder}
        onChange={(e) => setProp(key, e.target.value)} />
    </label>
  );
  return (
    <fieldset className="wide" data-testid="snowflake-fields">
      <legend>Snowflake</legend>
      {field('account', 'Account', 'xy12345 (optional: else the host)')}
      {field('warehouse', 'Warehouse', 'optional')}
      {field('role', 'Role', 'optional')}
      {field('schema', 'Schema', 'optional')}
      {field('private_key_file', 'Private key file', '/path/to/rsa_key.p8 (instead of the password)')}
    </fieldset>
  );
}
