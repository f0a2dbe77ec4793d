import { describe, expect, it } from 'vitest';
import type { ConnectionSummary } from '../api/api';
import { connectionMatches } from './listFilter';

const conn = (name: string, engine: string, host: string, database: string, folder_id: string | null = null) => ({
  id: name, name, folder_id, environment: 'Production', favorite: false, has_password: false, created_at: 0, last_used_at: null,
  ssh_secrets: [], config: { engine, host, database },
}) as unknown as ConnectionSummary;

describe('the connection list filter', () => {
  const folders = [{ id: 'f1', name: 'Billing team' }];
  const shop = conn('Shop', 'postgres', 'db.example.com', 'shop', 'f1');
  const cache = conn('Cache', 'redis', '10.0.0.7', '0');
  it.each([
    ['', true, true],
    ['  ', true, true],
    ['shop', true, false],
    ['SHOP', true, false],
    ['postgresql', true, false],
    ['redis', false, true],
    ['example.com', true, false],
    ['billing', true, false],
    ['production', true, true],
    ['shop redis', false, false],
    ['billing shop', true, false],
    ['nothing-like-it', false, false],
  ])('"%s"', (filter, inShop, inCache) => {
    expect(connectionMatches(shop, filter, 'PostgreSQL', folders)).toBe(inShop);
    expect(connectionMatches(cache, filter, 'Redis', folders)).toBe(inCache);
  });
});
