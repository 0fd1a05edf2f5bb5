# Shorter clean builds (a first build on two cores is most of a new user's
# wait): the library's sources compile in batches, one translation unit per
# batch, so the standard library and the JSON, XML and gRPC headers are read
# and their templates compiled once per batch instead of once per file. Turn
# it off (-DVANTU_UNITY_BUILD=OFF) to check that each file compiles alone.
option(VANTU_UNITY_BUILD "Compile the library's sources in batches" ON)

function(vantu_unity_build target batch_size)
  if(VANTU_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
  endif()
endfunction()

# Files that cannot share a batch, because their file-local names clash with
# another file's, compile alone.
function(vantu_compile_alone)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY vantu_core PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
