import type { ConnConfig } from '../api/api';

type Set = <K extends keyof ConnConfig>(k: K, v: ConnConfig[K]) => void;

/**
 * DynamoDB's own fields: the region, how the calls are signed (a key pair in
 * User and Password, or a profile of the AWS command-line tool) and where
 * they go (AWS itself when Host is empty, else a local endpoint).
 */
export function DynamoFields({ config, set }: { config: ConnConfig; set: Set }) {
  const region = config.properties?.region ?? '';
  const cli = config.auth?.method === 'aws_iam';
  const profile = typeof config.auth?.profile === 'string' ? (config.auth.profile as string) : '';
  const setRegion = (value: string) => {
    set('properties', { ...(config.properties ?? {}), region: value });
    if (cli) set('auth', { method: 'aws_iam', region: value, profile: profile || null });
  };
  return (
    <fieldset className="wide" data-testid="dynamodb-fields">
      <legend>AWS</legend>
      <label className="field">
        <span>Region</span>
        <input data-testid="dynamodb-region" value={region} placeholder="eu-west-1" onChange={(e) => setRegion(e.target.value.trim())} />
      </label>
      <label className="field">
        <span>Sign in with</span>
        <select data-testid="dynamodb-auth" value={cli ? 'cli' : 'keys'} onChange={(e) => set('auth', e.target.value === 'cli'
          ? { method: 'aws_iam', region, profile: null }
          : { method: 'password' })}>
          <option value="keys">Access key ID (User) and secret access key (Password)</option>
          <option value="cli">AWS CLI profile</option>
        </select>
      </label>
      {cli && (
        <label className="field">
          <span>Profile</span>
          <input data-testid="dynamodb-profile" value={profile} placeholder="default"
            onChange={(e) => set('auth', { method: 'aws_iam', region, profile: e.target.value.trim() || null })} />
        </label>
      )}
      <p className="hint">Leave Host empty to reach the region's AWS endpoint (its certificate is always checked); a host and port name another endpoint, such as DynamoDB Local.</p>
    </fieldset>
  );
}
