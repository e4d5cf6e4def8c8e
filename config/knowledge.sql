-- The knowledge table as Velmora reads and writes it (MariaDB/MySQL). The full-text index over title,
-- content and tags, in this order, is what searches and hints use.
CREATE TABLE IF NOT EXISTS knowledge (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  category VARCHAR(100) NOT NULL,
  title VARCHAR(500) NOT NULL,
  content MEDIUMTEXT NOT NULL,
  tags VARCHAR(1000) NULL,
  priority INT NOT NULL DEFAULT 2,
  status VARCHAR(20) NOT NULL DEFAULT 'active',
  related_ids VARCHAR(500) NULL,
  source VARCHAR(100) NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FULLTEXT KEY ft_knowledge (title, content, tags)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
