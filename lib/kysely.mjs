// ES module entry of tarnwick/kysely.
import kysely from './kysely.js';

export const { TarnwickDialect } = kysely;
export default kysely;
