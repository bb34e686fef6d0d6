// Loaded on demand, as the page's second script module is.
export const later = 'loaded';
