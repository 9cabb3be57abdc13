// Released revisions of the FPP plugin, by the first 12 digits of their commit:
// the release date and whether the revision is current, can be updated in place
// ("update") or must be reinstalled ("reinstall"). A revision missing here is
// shown by its short commit alone, without a warning.
const RELEASES = [
  // [commit prefix, release date, status]
];

export const PLUGIN_REVISIONS = new Map(RELEASES.map(([commit, date, status]) => [commit, { date, status }]));
