// Control symbols that fonts also carry as colour emoji. U+FE0E asks for the text form, which takes the
// colour of the control (a red stop, a white pause) instead of the emoji font's own colours.
const TEXT_FORM = '\u{FE0E}';

export const STOP = `⏹${TEXT_FORM}`;
export const PAUSE = `⏸${TEXT_FORM}`;
export const PLAY = `▶${TEXT_FORM}`;
export const TO_END = `⏭${TEXT_FORM}`;
export const BACK = `◀${TEXT_FORM}`;
