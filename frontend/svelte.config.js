import { readFileSync } from 'node:fs';
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The pages' content security policy is the one in the shell configuration (security.csp), as a policy text.
// SvelteKit writes it into the start page and adds the hash of its start script to script-src. The development
// server (npm run dev) sends it as a header; its hot-reload socket on the same host and port is 'self' there.
function cspDirectives() {
  const shell = JSON.parse(readFileSync(new URL('../config/velmora.json', import.meta.url), 'utf8'));
  const directives = {};
  for (const part of shell.security.csp.split(';')) {
    const [name, ...values] = part.trim().split(/\s+/);
    if (name) directives[name] = values;
  }
  return directives;
}

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({
      pages: 'build',
      assets: 'build',
      fallback: 'index.html',
      precompress: false,
      strict: true
    }),
    output: {
      bundleStrategy: 'split'
    },
    // The pages load nothing from outside the app: agent output must not reach any host through an image,
    // a style sheet or a font. data: and blob: serve dropped images, screenshots and played audio.
    // Inline styles stay allowed (components and diagrams set them); scripts only from the app and the
    // start script, whose hash SvelteKit adds.
    csp: {
      mode: 'hash',
      directives: cspDirectives()
    }
  }
};

export default config;
