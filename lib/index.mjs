// ES module entry of tarnwick: the callback API with named exports.
import binding from './index.js';
import constantsModule from './constants.js';

export const {
  Database,
  Statement,
  Backup,
  Session,
  Blob,
  open,
  setRowFactoryGenerator,
  captureStacks,
  invertChangeset,
  concatChangeset,
  iterateChangeset,
} = binding;
export const constants = constantsModule.constants;
export default binding;
