/* The plug-in's own object: the module code comes from the core archive. */
typedef int tagwalkModuleTranslationUnit;
