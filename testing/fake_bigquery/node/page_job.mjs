// Pages the results of one finished job with the official Node.js client,
// unmodified, as many rows a page as the engine asks; prints the row count and
// the peak resident memory of this process as one JSON object.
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

const job = bq.job(env('FAKE_JOB'));
let rows = 0;
let next = { maxResults: 100000, autoPaginate: false };
while (next) {
  const [page, more] = await job.getQueryResults(next);
  rows += page.length;
  next = more ? { ...more, autoPaginate: false } : null;
}
process.stdout.write(JSON.stringify({ rows, maxRssKiB: Math.round(process.resourceUsage().maxRSS) }));
