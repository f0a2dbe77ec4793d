import { describe, expect, it } from 'vitest';
import { toErrorReply } from '../api/invoke';
import { isConnectionLost } from './errorLogic';

describe('a lost connection', () => {
  it.each([
    [{ kind: 'network', message: 'SSL connection has been closed unexpectedly' }, true],
    [{ kind: 'server', code: '57P01', message: 'terminating connection due to administrator command' }, true],
    [{ kind: 'server', code: '08006', message: 'connection failure' }, true],
    [{ kind: 'server', message: 'server closed the connection unexpectedly' }, true],
    [{ kind: 'syntax', code: '42601', message: 'syntax error at or near "selec"' }, false],
    [{ kind: 'cancelled', code: '57014', message: 'canceling statement due to user request' }, false],
    [{ kind: 'not_found', message: 'The connection is closed. Connect again.' }, true],
  ])('%j', (body, lost) => {
    expect(isConnectionLost(toErrorReply(body))).toBe(lost);
  });
});
