// The client of the benchmarks' scripts, from ZV_ES_URL and, when set,
// ZV_ES_CA (trusted alone), ZV_ES_USER and ZV_ES_PASSWORD; its first call
// (the cluster's root) opens the connection and is timed apart.
import { readFileSync } from 'node:fs';
import { Client } from '@elastic/elasticsearch';

export async function connect() {
  const started = process.hrtime.bigint();
  const options = { node: process.env.ZV_ES_URL };
  if (process.env.ZV_ES_CA) options.tls = { ca: readFileSync(process.env.ZV_ES_CA) };
  if (process.env.ZV_ES_USER) {
    options.auth = { username: process.env.ZV_ES_USER, password: process.env.ZV_ES_PASSWORD ?? '' };
  }
  const client = new Client(options);
  await client.info();
  return { client, connect_ms: Number(process.hrtime.bigint() - started) / 1e6 };
}

// How far the process's resident memory peaked past `before` (bytes), in MiB.
export function peakGrowthMib(before) {
  return Math.max(0, process.resourceUsage().maxRSS * 1024 - before) / 1048576;
}
