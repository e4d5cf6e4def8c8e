import { describe, expect, it } from 'vitest';
import {
  failedCheckMessage,
  formatBytes,
  progressText,
  releaseNotesHtml,
  toUpdateProgress,
  updateErrorText,
  type UpdateInfo
} from './update';

describe('update dialog formats', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [209715200, '200.0 MB']
  ])('formatBytes(%i) = %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it('shows the fraction only when the total is known', () => {
    expect(progressText({ downloaded: 512, total: 2048, percent: 25.4 })).toBe('512 B / 2.0 KB (25%)');
    expect(progressText({ downloaded: 3 * 1048576, total: 0, percent: 0 })).toBe('3.0 MB geladen...');
  });

  it.each([
    [{ downloaded: 5, total: 10, percent: 50 }, { downloaded: 5, total: 10, percent: 50 }],
    [{ downloaded: 'x', total: 10, percent: 50 }, null],
    [{ downloaded: 5, total: null, percent: 50 }, null],
    [{ downloaded: 5, total: 10, percent: {} }, null],
    [{ downloaded: 5, total: 10, percent: Infinity }, null],
    ['50%', null],
    [null, null]
  ])('progress payload %j reads as %j', (payload, progress) => expect(toUpdateProgress(payload)).toEqual(progress));

  it('keeps plain formatting of release notes and drops everything active', () => {
    const html = releaseNotesHtml(
      'Neu:\n<b>schneller</b> <i>und</i>\r\nsicherer<script>alert(1)</script><img src=x onerror=alert(2)>' +
        '<a href="javascript:alert(3)">Link</a><iframe src="https://x"></iframe><form><input></form>' +
        '<span style="color:red" onclick="alert(4)">rot</span><style>*{}</style>'
    );
    expect(html).toBe('Neu:<br><b>schneller</b> <i>und</i><br>sichererLinkrot');
  });

  const info = (over: Partial<UpdateInfo>): UpdateInfo => ({
    available: false,
    current_version: '20260421-1055',
    latest_version: null,
    release_notes: null,
    download_url: null,
    sha256: null,
    bundle_url: null,
    bundle_sha256: null,
    ...over
  });

  it('tells a failed check from an up-to-date one', () => {
    expect(failedCheckMessage(info({ release_notes: 'Update-Check fehlgeschlagen (HTTP 404 Not Found)' }))).toBe(
      'Update-Check fehlgeschlagen (HTTP 404 Not Found)'
    );
    expect(failedCheckMessage(info({ latest_version: '1', release_notes: 'Update vorhanden, aber …' }))).toBe(
      'Update vorhanden, aber …'
    );
    expect(failedCheckMessage(info({}))).toBe('Update-Check fehlgeschlagen');
    expect(failedCheckMessage(info({ latest_version: '20260421-1055', download_url: 'https://x/f' }))).toBeNull();
    expect(failedCheckMessage(info({ available: true, download_url: 'https://x/f' }))).toBeNull();
  });
});

describe('the update dialog\'s error text', () => {
  it.each([
    [
      'Update-Check nicht möglich: Kein Update-Server konfiguriert: VELMORA_UPDATE_SERVER und VELMORA_UPDATE_OWNER setzen ' +
        '(dazu VELMORA_UPDATE_TOKEN für das Zugangs-Token) oder /home/jonas/.config/dev.velmora.velmora/update.json mit den Rechten 0600 anlegen.',
      'Es ist kein Update-Server eingerichtet. VELMORA_UPDATE_SERVER und VELMORA_UPDATE_OWNER setzen ' +
        '(dazu VELMORA_UPDATE_TOKEN für das Zugangs-Token) oder update.json mit den Rechten 0600 anlegen.'
    ],
    ['Update-Check nicht möglich: Kein Update-Server konfiguriert', 'Es ist kein Update-Server eingerichtet.'],
    ['Update-Check fehlgeschlagen (Netzwerk): Verbindung fehlgeschlagen', 'Der Update-Server war nicht erreichbar: Verbindung fehlgeschlagen'],
    [
      'Update-Check fehlgeschlagen (HTTP 401 Unauthorized). Token konfiguriert: false',
      'Der Update-Server hat mit HTTP 401 Unauthorized geantwortet. Es ist kein Zugangs-Token eingerichtet.'
    ],
    ['Update-Check fehlgeschlagen (HTTP 503 Service Unavailable). Token konfiguriert: true', 'Der Update-Server hat mit HTTP 503 Service Unavailable geantwortet.'],
    ['Manifest-JSON-Fehler: missing field `sha256`', 'Die Antwort des Update-Servers war nicht lesbar: missing field `sha256`'],
    // an address keeps its path; a file's folders go
    ['Download-URL abgelehnt: https://updates.example/api/packages/x/velmora.AppImage', 'Download-URL abgelehnt: https://updates.example/api/packages/x/velmora.AppImage'],
    ['Backup fehlgeschlagen (/opt/velmora/bin/velmora): Keine Berechtigung', 'Backup fehlgeschlagen (velmora): Keine Berechtigung']
  ])('%s', (raw, shown) => expect(updateErrorText(raw)).toBe(shown));
});
