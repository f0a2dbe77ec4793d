import { useState } from 'react';
import type { ConnConfig } from '../api/api';
import { CommandError } from '../api/invoke';

type Set = <K extends keyof ConnConfig>(k: K, v: ConnConfig[K]) => void;

/**
 * Cloudflare D1's own fields: the account ID, and the account's databases to
 * pick from once the API token (in Password) can list them. Database takes
 * a name or an ID.
 */
export function D1Fields({ config, set, loadNames }: { config: ConnConfig; set: Set; loadNames: () => Promise<string[]> }) {
  const account = config.properties?.account_id ?? '';
  const [names, setNames] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const setAccount = (value: string) => {
    const next = { ...(config.properties ?? {}) };
    if (value.trim() === '') delete next.account_id;
    else next.account_id = value.trim();
    set('properties', next);
  };
  const load = async () => {
    setLoading(true);
    setError(null);
    try {
      setNames(await loadNames());
    } catch (e) {
      setError(e instanceof CommandError ? e.reply.message : String(e));
    } finally {
      setLoading(false);
    }
  };
  return (
    <fieldset className="wide" data-testid="d1-fields">
      <legend>Cloudflare</legend>
      <label className="field">
        <span>Account ID</span>
        <input data-testid="d1-account" value={account} placeholder="32 hexadecimal characters" onChange={(e) => setAccount(e.target.value)} />
      </label>
      <div className="field">
        <span>Databases</span>
        <div className="row">
          <button type="button" data-testid="d1-load" disabled={loading} onClick={() => void load()}>Load databases</button>
          {names && (
            <select data-testid="d1-database" aria-label="D1 database" value={names.includes(config.database) ? config.database : ''}
              onChange={(e) => set('database', e.target.value)}>
              <option value="" disabled>{names.length ? 'Pick a database' : 'The account has no databases'}</option>
              {names.map((n) => <option key={n} value={n}>{n}</option>)}
            </select>
          )}
        </div>
        {error && <p className="hint error" data-testid="d1-error">{error}</p>}
      </div>
      <p className="hint">The API token goes in Password; Host is api.cloudflare.com unless another endpoint serves the D1 API.</p>
    </fieldset>
  );
}
