// ES module entry of tarnwick/drizzle.
import drizzleModule from './drizzle.js';

export const { drizzle } = drizzleModule;
export default drizzleModule;
