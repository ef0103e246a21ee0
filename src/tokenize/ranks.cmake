# The cl100k_base ranks: converted at build time from the pinned npm package and compiled into
# qelt_retrieve (see convert_ranks.mjs for the layout). Needs node and `npm ci --ignore-scripts`.
set(QELT_RANKS_JSON ${CMAKE_SOURCE_DIR}/node_modules/tiktoken/encoders/cl100k_base.json)
if(NOT EXISTS ${QELT_RANKS_JSON})
  message(FATAL_ERROR "missing ${QELT_RANKS_JSON}: run scripts/setup.sh --no-build (npm ci)")
endif()
find_program(QELT_NODE NAMES node nodejs REQUIRED)
set(QELT_RANKS_BIN ${CMAKE_BINARY_DIR}/generated/cl100k_base.ranks)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${QELT_RANKS_BIN}
  COMMAND ${QELT_NODE} ${CMAKE_SOURCE_DIR}/src/tokenize/convert_ranks.mjs ${QELT_RANKS_JSON} ${QELT_RANKS_BIN}
  DEPENDS ${QELT_RANKS_JSON} ${CMAKE_SOURCE_DIR}/src/tokenize/convert_ranks.mjs
  COMMENT "Converting cl100k_base token ranks"
  VERBATIM)
qelt_embed_files(qelt_retrieve GROUP tokenize_ranks FILES cl100k_base=${QELT_RANKS_BIN})
