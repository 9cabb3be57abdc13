# cmake -DOPENSSL=<openssl> -DOUT=<folder> -P make_test_certs.cmake
# Writes the test certificates (EC P-256, ten years) into OUT.
file(MAKE_DIRECTORY "${OUT}")

function(run)
  execute_process(COMMAND "${OPENSSL}" ${ARGN} WORKING_DIRECTORY "${OUT}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed (${rc}):\n${out}${err}")
  endif()
endfunction()

function(make_ca name subject)
  run(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
      -keyout ${name}.key -out ${name}.pem -days 3650 -subj "${subject}"
      -addext "basicConstraints=critical,CA:TRUE"
      -addext "keyUsage=critical,keyCertSign,cRLSign")
endfunction()

function(make_leaf name ca common_name san)
  file(WRITE "${OUT}/${name}.ext"
       "basicConstraints=critical,CA:FALSE\n"
       "keyUsage=critical,digitalSignature,keyEncipherment\n"
       "extendedKeyUsage=serverAuth\n"
       "subjectAltName=${san}\n")
  run(req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
      -keyout ${name}.key -out ${name}.csr -subj "/CN=${common_name}")
  run(x509 -req -in ${name}.csr -CA ${ca}.pem -CAkey ${ca}.key -set_serial 0x${name_serial}
      -out ${name}.pem -days 3650 -extfile ${name}.ext)
  file(REMOVE "${OUT}/${name}.csr" "${OUT}/${name}.ext")
endfunction()

make_ca(test-ca "/CN=Lumenweft Test CA")
set(name_serial 1001)
make_leaf(test-server test-ca localhost "DNS:localhost,IP:127.0.0.1,IP:::1")
set(name_serial 1002)
make_leaf(test-wrong-host test-ca wrong.host.invalid "DNS:wrong.host.invalid")
make_ca(untrusted-ca "/CN=Lumenweft Untrusted CA")
set(name_serial 2001)
make_leaf(untrusted-server untrusted-ca localhost "DNS:localhost,IP:127.0.0.1,IP:::1")
file(REMOVE "${OUT}/test-ca.key" "${OUT}/untrusted-ca.key")
