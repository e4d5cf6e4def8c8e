export * from './numbers';
export * from './errors';
export * from './agents';
export * from './activity';
