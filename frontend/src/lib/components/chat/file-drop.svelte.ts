// Files dragged onto the chat panel: an overlay while they hover, and on the drop one request with every
// file's content in the input (nothing is sent).
import { readDataUrl } from '$lib/components/voice/media';
import {
  dropKind,
  dropRequest,
  imagePiece,
  textPiece,
  tooLargePiece,
  unreadablePiece
} from '$lib/format/file-drop';

async function pieceFor(file: File): Promise<string> {
  try {
    switch (dropKind(file)) {
      case 'image':
        return imagePiece(file, await readDataUrl(file));
      case 'too-large':
        return tooLargePiece(file);
      default:
        return textPiece(file, await file.text());
    }
  } catch (e) {
    return unreadablePiece(file, e);
  }
}

export class FileDrop {
  dragging = $state(false);
  // enter and leave fire for every child element crossed; only the outermost pair counts
  #depth = 0;
  #onRequest: (text: string) => void;

  constructor(onRequest: (text: string) => void) {
    this.#onRequest = onRequest;
  }

  enter = (e: DragEvent): void => {
    e.preventDefault();
    this.#depth++;
    if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) this.dragging = true;
  };

  leave = (e: DragEvent): void => {
    e.preventDefault();
    this.#depth--;
    if (this.#depth <= 0) {
      this.dragging = false;
      this.#depth = 0;
    }
  };

  over = (e: DragEvent): void => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  };

  drop = async (e: DragEvent): Promise<void> => {
    e.preventDefault();
    this.dragging = false;
    this.#depth = 0;
    const files = [...(e.dataTransfer?.files ?? [])];
    if (files.length === 0) return;
    const pieces: string[] = [];
    for (const f of files) pieces.push(await pieceFor(f));
    this.#onRequest(dropRequest(pieces));
  };
}

/** Wires the four drag events of an element to a FileDrop. */
export function fileDrop(node: HTMLElement, drop: FileDrop) {
  const events = [
    ['dragenter', drop.enter],
    ['dragleave', drop.leave],
    ['dragover', drop.over],
    ['drop', drop.drop]
  ] as const;
  for (const [name, fn] of events) node.addEventListener(name, fn as EventListener);
  return {
    destroy() {
      for (const [name, fn] of events) node.removeEventListener(name, fn as EventListener);
    }
  };
}
