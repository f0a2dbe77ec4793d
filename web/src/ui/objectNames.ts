// The names a form offers for its database, schema and table fields, read
// from an open session: suggestions only, the fields stay free to type.
import { useEffect, useState } from 'react';
import { SchemaModel, TreeNode } from '../api/api';
import { invoke } from '../api/invoke';

export interface ObjectNames { databases: string[]; schemas: string[]; tables: string[] }

export function useObjectNames(sessionId: string | null, database: string, schema: string): ObjectNames {
  const [databases, setDatabases] = useState<string[]>([]);
  const [schemas, setSchemas] = useState<string[]>([]);
  const [tables, setTables] = useState<string[]>([]);
  useEffect(() => {
    setDatabases([]);
    if (!sessionId) return;
    let live = true;
    invoke<TreeNode[]>('list_children', { sessionId }).then(
      (ns) => { if (live) setDatabases(ns.filter((n) => n.kind === 'database').map((n) => n.name)); },
      () => { /* suggestions only */ },
    );
    return () => { live = false; };
  }, [sessionId]);
  useEffect(() => {
    setSchemas([]);
    setTables([]);
    const db = database.trim();
    if (!sessionId || !db) return;
    let live = true;
    invoke<TreeNode[]>('list_children', { sessionId, parent: { kind: 'database', database: db, schema: null, name: db } }).then(
      (ns) => { if (live) setSchemas(ns.filter((n) => n.kind === 'schema').map((n) => n.name)); },
      () => { /* suggestions only */ },
    );
    const s = schema.trim();
    invoke<SchemaModel>('schema_model', s ? { sessionId, database: db, schema: s } : { sessionId, database: db }).then(
      (m) => { if (live) setTables(m.tables.filter((t) => !s || (t.object.schema ?? '') === s).map((t) => t.object.name)); },
      () => { /* suggestions only */ },
    );
    return () => { live = false; };
  }, [sessionId, database, schema]);
  return { databases, schemas, tables };
}
