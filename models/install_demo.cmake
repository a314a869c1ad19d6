# cmake -DSOURCE_DIR=... -DDEMO_DIR=... -DRESOURCE_OUT=... -P install_demo.cmake
#
# Without a real model in SOURCE_DIR/resources/parakeet-tdt-0.6b-v3-int8/
# (recognised by its vocab.txt), copies the demo graphs and vocabulary into
# RESOURCE_OUT/parakeet-tdt-0.6b-v3-int8/ and the demo tokenizer.json to
# RESOURCE_OUT/tokenizer.json. With a real model, removes demo files left in
# RESOURCE_OUT by an earlier build, so that they cannot mix with the real ones;
# only files byte-identical to the demo's and absent from the real model are
# removed.
set(model_name parakeet-tdt-0.6b-v3-int8)
set(real_dir ${SOURCE_DIR}/resources/${model_name})
set(out_dir ${RESOURCE_OUT}/${model_name})
set(files nemo128.onnx encoder-model.onnx decoder_joint-model.onnx vocab.txt)

if(EXISTS ${real_dir}/vocab.txt)
  foreach(f ${files})
    if(NOT EXISTS ${real_dir}/${f} AND EXISTS ${out_dir}/${f})
      execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DEMO_DIR}/${f} ${out_dir}/${f}
                      RESULT_VARIABLE differs)
      if(differs EQUAL 0)
        file(REMOVE ${out_dir}/${f})
      endif()
    endif()
  endforeach()
  if(NOT EXISTS ${SOURCE_DIR}/resources/tokenizer.json AND EXISTS ${RESOURCE_OUT}/tokenizer.json)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DEMO_DIR}/tokenizer.json
                            ${RESOURCE_OUT}/tokenizer.json RESULT_VARIABLE differs)
    if(differs EQUAL 0)
      file(REMOVE ${RESOURCE_OUT}/tokenizer.json)
    endif()
  endif()
  return()
endif()

file(MAKE_DIRECTORY ${out_dir})
foreach(f ${files})
  file(COPY_FILE ${DEMO_DIR}/${f} ${out_dir}/${f} ONLY_IF_DIFFERENT)
endforeach()
# Quantised graphs left by a real model would be preferred over the demo's.
file(REMOVE ${out_dir}/encoder-model.int8.onnx ${out_dir}/decoder_joint-model.int8.onnx)
file(COPY_FILE ${DEMO_DIR}/tokenizer.json ${RESOURCE_OUT}/tokenizer.json ONLY_IF_DIFFERENT)
