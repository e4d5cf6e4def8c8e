// Shared state of one window, in one place for its importers: each part lives in a file of its own.
export * from './types';
export * from './window-state';
export * from './agents.svelte';
export * from './tool-calls';
export * from './monitor';
export * from './turn';
export * from './queue';
export * from './chat-messages';
