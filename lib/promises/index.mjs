// ES module entry of tarnwick/promises.
import promises from './index.js';

export const { open, Database, Statement, Transaction, AbortError, constants, native } = promises;
export default promises;
