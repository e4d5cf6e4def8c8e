import { writable } from 'svelte/store';

export const updateDialogOpen = writable(false);
export const updateCheckManual = writable(false);
