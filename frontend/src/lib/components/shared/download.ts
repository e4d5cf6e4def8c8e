// Offers a generated text as a file download.

// The webview reads the file from its URL only after the click has returned: releasing the URL at once
// would leave nothing to save.
const RELEASE_AFTER_MS = 60_000;

export function downloadText(text: string, fileName: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  try {
    const a = document.createElement('a');
    a.href = url;
    a.download = fileName;
    a.click();
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), RELEASE_AFTER_MS);
  }
}
