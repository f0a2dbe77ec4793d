import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';

// The grid loads its cell editors lazily; loading them eagerly keeps the
// build to the two scripts the embedded table holds.
function eagerGridEditors(): Plugin {
  const lazy = /React\.lazy\(async \(\) => await import\("([^"]+)"\)\)/g;
  return {
    name: 'zv-eager-grid-editors',
    enforce: 'pre',
    transform(code, id) {
      if (!id.includes('glide-data-grid') || !code.includes('React.lazy(')) return null;
      const imports: string[] = [];
      const out = code.replace(lazy, (_m, path: string) => {
        const name = `__zvEager${imports.length}`;
        imports.push(`import * as ${name} from ${JSON.stringify(path)};`);
        return `React.lazy(async () => ${name})`;
      });
      return imports.length ? { code: imports.join('\n') + '\n' + out, map: null } : null;
    },
  };
}

// The build output is embedded into the executable (app/shell/gen_assets.mjs):
// one page, the main script, one second script, one style sheet and the two
// fonts. Nothing may be inlined as a data: address beyond what the policy allows.
export default defineConfig({
  plugins: [react(), eagerGridEditors()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? '';
          if (name.endsWith('.woff2')) {
            return name.includes('italic') ? 'assets/JetBrainsMono-Italic-[hash][extname]' : 'assets/JetBrainsMono-[hash][extname]';
          }
          if (name.endsWith('.css')) return 'assets/index-[hash][extname]';
          return 'assets/[name]-[hash][extname]';
        },
        // The SQL script helpers go to their own chunk, which the page preloads.
        codeSplitting: {
          groups: [{ name: 'scriptConflicts', test: /src[\\/]session[\\/]sqlScript/, minSize: 0 }],
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
} as never);
