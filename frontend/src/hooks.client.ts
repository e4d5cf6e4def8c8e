import type { HandleClientError } from '@sveltejs/kit';

// Page errors go to the webview console so they show up in the shell's log.
export const handleError: HandleClientError = ({ error, message }) => {
  console.error(error);
  return { message: error instanceof Error ? error.message : message };
};
