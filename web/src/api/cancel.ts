/**
 * Sends the cancel of a run and keeps it in force while the run's answer is
 * awaited. A cancel that reaches the program before the run has started
 * there (the two are separate requests, and the run may still be on its way
 * or queued behind another) finds nothing to stop and answers false, so it
 * is sent again every `everyMs` until one answers true (the program then keeps
 * it in force itself) or the run has answered. Answers whether a cancel
 * reached the run; a failure to send one is thrown.
 */
export async function cancelInForce(send: () => Promise<boolean>, awaited: () => boolean,
  wait: (ms: number) => Promise<void>, everyMs = 150): Promise<boolean> {
  for (;;) {
    if (await send()) return true;
    if (!awaited()) return false;
    await wait(everyMs);
    if (!awaited()) return false;
  }
}
