export * from './app.svelte';
export * from './wiring.svelte';
