// Rider names and profile details of the simulated field. Non-ASCII and
// emoji names are there on purpose: real fields have them.

export const FIRST_NAMES = [
  'Agnes', 'Åke', 'Alva', 'Anders', 'Astrid', 'Björn', 'Cecilia', 'Dag', 'Ebba', 'Elin',
  'Fredrik', 'Gunnar', 'Hedvig', 'Henrik', 'Ida', 'Jonas', 'Karin', 'Kjell', 'Linnéa', 'Magnus',
  'Märta', 'Nils', 'Olle', 'Pernilla', 'Ragnar', 'Sigrid', 'Stina', 'Torbjörn', 'Ulrika', 'Viktor',
  'Amélie', 'Benoît', 'Chiara', 'Diego', 'Emeline', 'Frédéric', 'Grzegorz', 'Hélène', 'Iñaki', 'Jürgen',
  'Katarzyna', 'Lars-Åke', 'Mathilde', 'Nuño', 'Oğuz', 'Paweł', 'Renée', 'Søren', 'Tomáš', 'Zoé',
];

export const LAST_NAMES = [
  'Andersson', 'Bergqvist', 'Dahlström', 'Ekdahl', 'Forsberg', 'Granlund', 'Hägg', 'Isaksson', 'Järvinen',
  'Kvist', 'Lundgren', 'Malmsten', 'Norén', 'Öhman', 'Persson', 'Rydén', 'Sjöberg', 'Törnqvist', 'Wallin',
  'Åberg', 'Bélanger', 'Castaño', 'Dąbrowski', 'Esposito', 'Fjeldstad', 'González', 'Hoffmann', 'Kowalczyk',
  'Lindqvist', 'Moreau', 'Nørgaard', 'Ørsted', 'Petit', 'Quintana', 'Schäfer', 'van Dijk', 'Vlček', 'Weiß',
];

// Names as riders type them: emoji, scripts other than Latin, tags and
// spaces at the ends (which are not part of the name).
export const SPECIAL_NAMES = [
  '🚴 Elsa Fors', 'Kalle Hjul ⚡', '山本 健', 'Иван Петров', 'Ελένη Παππά', '  Mia Strand  ',
  '[VCS] Rolf Ek (A)', 'Jonna "Raketen" Ruud', 'Sune 🇸🇪 Falk', 'Back\\slash Berit', '김 하늘',
];

export const TEAMS = ['', '', '', '', 'VCS', 'Cykelklubben Väst', 'Team Örn', 'TFX', 'Vélo Club Annecy', 'CRCC', 'Fjällets CK'];

export const COUNTRIES = [752, 752, 752, 752, 578, 208, 246, 276, 250, 724, 826, 840, 392, 616, 203];

export const CATEGORIES = ['A', 'B', 'B', 'C', 'C', 'C', 'D'];
