// Runs each statement given as an argument with the official Node.js client,
// unmodified, against the fake BigQuery of scripts/start-test-peers, and
// prints the rows of the last one as JSON.
import { BigQuery } from '@google-cloud/bigquery';
import { OAuth2Client } from 'google-auth-library';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

const auth = new OAuth2Client();
auth.setCredentials({ access_token: env('FAKE_TOKEN'), expiry_date: Date.now() + 3600_000 });
const bq = new BigQuery({ projectId: env('FAKE_PROJECT'), apiEndpoint: env('FAKE_ENDPOINT'), authClient: auth });

let rows = [];
for (const query of process.argv.slice(2)) {
  const [job] = await bq.createQueryJob({ query });
  [rows] = await job.getQueryResults();
}
process.stdout.write(JSON.stringify(rows));
