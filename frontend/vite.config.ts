import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [sveltekit(), svelteTesting()],
  // The development build of the app (tools/dev.sh) loads its pages from exactly this origin; a port
  // taken by another program stops Vite rather than moving it elsewhere.
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test-setup.ts'],
    // the machine is shared with native builds; jsdom tests can be slow under that load
    testTimeout: 20000
  }
});
