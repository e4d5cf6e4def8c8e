-- Test entries: each carries one word of its own (kolibri, pelikan, zitronenfalter, lavendel, quarzuhr,
-- mondfinsternis), so a search for it finds exactly that entry. The last one is archived (not active).
INSERT INTO knowledge (category, title, content, tags, priority, status, related_ids, source, created_at, updated_at) VALUES
('setup', 'Kolibri-Server einrichten', 'Der Kolibri-Server braucht Port 8443 und ein Zertifikat.', 'kolibri,server,zertifikat', 1, 'active', NULL, 'fixture', '2024-03-01 10:00:00', '2024-03-05 09:30:00'),
('pattern', 'Pelikan-Muster für Warteschlangen', 'Nachrichten sammeln, dann gebündelt verarbeiten: das Pelikan-Muster.', 'pelikan,warteschlange', 2, 'active', '1', 'fixture', '2024-03-02 11:00:00', '2024-03-06 08:00:00'),
('fehler', 'Zitronenfalter-Fehler beim Start', 'Fehler: zitronenfalter konnte die Konfiguration nicht lesen. Workaround: Datei neu anlegen.', 'fehler,zitronenfalter,workaround', 2, 'active', NULL, NULL, '2024-03-03 12:00:00', '2024-03-07 07:00:00'),
('projekt', 'Lavendel-Projekt Überblick', 'Das Lavendel-Projekt bündelt Berichte für die Buchhaltung.', NULL, 3, 'active', NULL, 'fixture', '2024-03-04 13:00:00', '2024-03-08 06:00:00'),
('pattern', 'Quarzuhr-Zeitstempel', 'Zeitstempel immer mit Quarzuhr-Genauigkeit speichern.', 'zeit,quarzuhr', 4, 'active', NULL, 'fixture', '2024-03-05 14:00:00', '2024-03-04 05:00:00'),
('setup', 'Mondfinsternis-Archiv', 'Archivierte Notiz über die Mondfinsternis.', 'archiv,mondfinsternis', 2, 'archived', NULL, 'fixture', '2024-03-06 15:00:00', '2024-03-09 04:00:00');
