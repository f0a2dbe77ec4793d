// Decodes the Arrow chunk files named on the command line with apache-arrow,
// reading every value of every row, and prints "<rows> <milliseconds>".
import { readFileSync } from 'node:fs';
import { tableFromIPC } from 'apache-arrow';

const bodies = process.argv.slice(2).map((f) => readFileSync(f));
const started = process.hrtime.bigint();
let rows = 0;
let seen = 0;
for (const body of bodies) {
  const table = tableFromIPC(body);
  const columns = table.schema.fields.map((f) => table.getChild(f.name));
  for (let i = 0; i < table.numRows; ++i) {
    for (const c of columns) if (c.get(i) !== null) ++seen;
    ++rows;
  }
}
const ms = Number(process.hrtime.bigint() - started) / 1e6;
process.stdout.write(`${rows} ${ms} ${seen > 0 ? 'ok' : 'empty'}`);
