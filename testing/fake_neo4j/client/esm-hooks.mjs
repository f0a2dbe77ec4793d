// The Query API client is published as ES module code under a package.json
// that says CommonJS, with extensionless relative imports. These hooks load
// it as published, without changing a file: its own files are read as ES
// modules and a relative import finds its ".js" file or folder index.
import { existsSync, statSync } from 'node:fs'
import { fileURLToPath, pathToFileURL } from 'node:url'

const root = new URL('./node_modules/@neo4j-labs/experimental-query-api-wrapper/lib/', import.meta.url).href

export async function resolve(specifier, context, next) {
  if (context.parentURL?.startsWith(root) && specifier.startsWith('.')) {
    const base = fileURLToPath(new URL(specifier, context.parentURL))
    for (const candidate of [base, `${base}.js`, `${base}/index.js`]) {
      if (existsSync(candidate) && statSync(candidate).isFile())
        return { url: pathToFileURL(candidate).href, shortCircuit: true }
    }
  }
  return next(specifier, context)
}

export async function load(url, context, next) {
  if (url.startsWith(root)) return { ...(await next(url, { ...context, format: 'module' })), format: 'module', shortCircuit: true }
  return next(url, context)
}
