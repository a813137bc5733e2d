pellix_fuzz(script_compiler LIBS pellix_script)
