import { describe, expect, it } from 'vitest';
import { answerHasMore, pageThrough, PagingSteps } from './pagingLogic';
import type { FetchMoreAnswer } from '../api/api';

const answer = (first: number, count: number, more: boolean) =>
  JSON.stringify({
    rows: Array.from({ length: count }, (_, i) => [{ kind: 'number', value: String(first + i) }]),
    has_more: more,
    duration_ms: 1,
  });

describe('whether an answer says more rows wait, read from its tail', () => {
  it.each([
    ['{"rows":[],"has_more":true,"duration_ms":3}', true],
    ['{"rows":[],"has_more":false,"duration_ms":3}', false],
    // A text value that spells the key is escaped: the answer's own flag decides.
    ['{"rows":[[{"kind":"text","value":"\\"has_more\\":true"}]],"has_more":false,"duration_ms":0}', false],
    // A JSON cell may hold the key unescaped; the answer's own flag comes after the rows.
    ['{"rows":[[{"kind":"json","value":{"has_more":false}}]],"has_more":true,"duration_ms":0}', true],
    ['{"rows":[[{"kind":"json","value":{"has_more":true}}]],"has_more":false,"duration_ms":0}', false],
    ['not an answer', false],
    ['', false],
  ])('%s', (text, more) => {
    expect(answerHasMore(text)).toBe(more);
  });
});

interface Pending { resolve: (text: string) => void; reject: (e: unknown) => void }

/**
 * A session answering fetch_more by hand: each request waits until the test
 * answers it, and the log shows when requests are sent and pages shown.
 */
function fakeSession(opts: { stopped?: () => boolean; current?: () => boolean } = {}) {
  const log: string[] = [];
  const pending: Pending[] = [];
  let sent = 0;
  let inFlight = 0;
  let maxInFlight = 0;
  const shown: number[] = [];
  const steps: PagingSteps = {
    request: () => {
      sent += 1;
      log.push(`request ${sent}`);
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      return new Promise<string>((resolve, reject) => pending.push({
        resolve: (t) => { inFlight -= 1; resolve(t); },
        reject: (e) => { inFlight -= 1; reject(e); },
      }));
    },
    current: opts.current ?? (() => true),
    stopped: opts.stopped ?? (() => false),
    apply: (page: FetchMoreAnswer) => {
      log.push(`show ${page.rows.length} from ${page.rows[0]?.[0].kind === 'number' ? page.rows[0][0].value : '-'}`);
      shown.push(...page.rows.map((r) => Number(r[0].kind === 'number' ? r[0].value : NaN)));
    },
    yieldTurn: () => Promise.resolve(),
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const answerNext = async (text: string) => { pending.shift()!.resolve(text); await settle(); };
  const failNext = async (e: unknown) => { pending.shift()!.reject(e); await settle(); };
  return { steps, log, shown, answerNext, failNext, settle, sentCount: () => sent, maxInFlight: () => maxInFlight, waiting: () => pending.length };
}

describe('paging through a result', () => {
  it('asks for the next page before showing the current one, one request at a time, in order', async () => {
    const s = fakeSession();
    const done = pageThrough(s.steps);
    await s.settle();
    await s.answerNext(answer(1, 2, true));
    await s.answerNext(answer(3, 2, true));
    await s.answerNext(answer(5, 1, false));
    await done;
    expect(s.log).toEqual(['request 1', 'request 2', 'show 2 from 1', 'request 3', 'show 2 from 3', 'show 1 from 5']);
    expect(s.shown).toEqual([1, 2, 3, 4, 5]);
    expect(s.maxInFlight()).toBe(1);
  });

  it('shows the page in flight when the user stops, and asks for no other', async () => {
    let stop = false;
    const s = fakeSession({ stopped: () => stop });
    const done = pageThrough(s.steps);
    await s.settle();
    await s.answerNext(answer(1, 2, true)); // page 2 is now in flight
    stop = true;
    await s.answerNext(answer(3, 2, true));
    await done;
    expect(s.shown).toEqual([1, 2, 3, 4]);
    expect(s.sentCount()).toBe(2);
    expect(s.waiting()).toBe(0);
  });

  it('sends nothing when stopped before the first page', async () => {
    const s = fakeSession({ stopped: () => true });
    await pageThrough(s.steps);
    expect(s.sentCount()).toBe(0);
  });

  it('shows the pages before a failed request, then fails with its error', async () => {
    const s = fakeSession();
    const done = pageThrough(s.steps);
    const failure = new Error('No more rows: the result was closed by a newer query.');
    const outcome = done.then(() => 'resolved', (e) => e);
    await s.settle();
    await s.answerNext(answer(1, 2, true));
    await s.failNext(failure);
    expect(await outcome).toBe(failure);
    expect(s.shown).toEqual([1, 2]);
  });

  it('drops what arrives after a newer run replaced the result, page or failure alike', async () => {
    for (const arrives of ['page', 'failure'] as const) {
      let current = true;
      const s = fakeSession({ current: () => current });
      const done = pageThrough(s.steps);
      await s.settle();
      await s.answerNext(answer(1, 2, true));
      current = false;
      if (arrives === 'page') await s.answerNext(answer(3, 2, true));
      else await s.failNext(new Error('No more rows: the result was closed by a newer query.'));
      await expect(done).resolves.toBeUndefined();
      expect(s.shown).toEqual([1, 2]);
      expect(s.sentCount()).toBe(2);
    }
  });

  it('drops a page whose result was replaced while it was being read', async () => {
    let current = true;
    const s = fakeSession({ current: () => current });
    s.steps.yieldTurn = async () => { current = false; };
    const done = pageThrough(s.steps);
    await s.settle();
    await s.answerNext(answer(1, 2, true));
    await done;
    expect(s.shown).toEqual([]);
    // The request already sent is still answered; nothing waits on it.
    await s.answerNext(answer(3, 2, true));
  });

  it('pages on, one after the other, when an answer\'s tail cannot be read', async () => {
    const s = fakeSession();
    const done = pageThrough(s.steps);
    await s.settle();
    // Written with a blank after the colon: the tail does not show the flag.
    await s.answerNext('{"rows":[[{"kind":"number","value":"1"}]],"has_more": true,"duration_ms":0}');
    expect(s.log).toEqual(['request 1', 'show 1 from 1', 'request 2']);
    await s.answerNext(answer(2, 1, false));
    await done;
    expect(s.shown).toEqual([1, 2]);
  });

  it('fails with the parse error of an answer that is not JSON, after the request for the next page', async () => {
    const s = fakeSession();
    const done = pageThrough(s.steps).then(() => 'resolved', (e) => e);
    await s.settle();
    await s.answerNext('{"rows":[,"has_more":true,"duration_ms":0}');
    expect(await done).toBeInstanceOf(SyntaxError);
    expect(s.shown).toEqual([]);
  });
});
