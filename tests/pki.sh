#!/usr/bin/env bash
# The test PKI: root, intermediate, server leaves naming their OCSP responder
# in various ways or failing verification, another root, a client certificate
# with an encrypted key, the responder's index.
# Usage: pki.sh DIR OCSP_PORT CLOSED_PORT INJECT_PORT
set -euo pipefail
dir=$1 ocsp_port=$2 closed_port=$3 inject_port=$4
mkdir -p "$dir" && cd "$dir"

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }

for root in root other; do
  key $root.key
  openssl req -x509 -new -key $root.key -subj /CN=sealgate-test-$root -days 3 -out $root.pem \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
key inter.key
openssl req -new -key inter.key -subj /CN=sealgate-test-inter -out inter.csr 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\n' > ca.ext
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 0x1001 -days 3 \
  -extfile ca.ext -out inter.pem 2>/dev/null

# leaf NAME SERIAL AIA [ISSUER [NAMES [DAYS]]] (AIA: the extension's value, or a whole extension line)
leaf() {
  local name=$1 serial=$2 aia=$3 issuer=${4:-inter} names=${5:-IP:127.0.0.1} days=${6:-3}
  [[ -z "$aia" || "$aia" == *=* ]] || aia="authorityInfoAccess=$aia"
  key "$name.key"
  openssl req -new -key "$name.key" -subj "/CN=$name" -out "$name.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=%s\n%s\n' "$names" "$aia" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial "$serial" -days "$days" \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  cat "$name.pem" "$issuer.pem" > "$name.chain.pem"
}

leaf good 0x2001 "OCSP;URI:http://127.0.0.1:$ocsp_port/" inter IP:127.0.0.1,DNS:localhost
leaf revoked 0x2002 "OCSP;URI:http://127.0.0.1:$ocsp_port/"
leaf noocsp 0x2003 ""
leaf httpsonly 0x2004 "OCSP;URI:https://127.0.0.1:$ocsp_port/"
leaf closedport 0x2005 "OCSP;URI:http://127.0.0.1:$closed_port/"
leaf client 0x3001 "" root
leaf otherca 0x4001 "" other
leaf expired 0x4002 "" inter IP:127.0.0.1 -1
leaf wrongname 0x4003 "" inter DNS:elsewhere.test
key selfsigned.key
openssl req -x509 -new -key selfsigned.key -subj /CN=selfsigned -days 3 -out selfsigned.pem \
  -addext subjectAltName=IP:127.0.0.1 2>/dev/null

# An OCSP URL with line breaks that would smuggle a second request: written
# as DER, since no configuration syntax takes control bytes.
url=$(printf 'http://127.0.0.1:%s/ocsp HTTP/1.1\r\nHost: x\r\n\r\nPOST /admin HTTP/1.1\r\nX: y' "$inject_port")
hex() { od -An -v -tx1 | tr -d ' \n'; }
access=06082b06010505073001$(printf '86%02x' ${#url})$(printf '%s' "$url" | hex)
inner=$(printf '30%02x' $((${#access} / 2)))$access
leaf crlf 0x2006 "1.3.6.1.5.5.7.1.1=DER:$(printf '30%02x' $((${#inner} / 2)))$inner"

# The client key, encrypted; the passphrase file holds the bare passphrase.
openssl pkey -in client.key -aes256 -passout pass:sealgate-secret -out client.enc.key
printf 'sealgate-secret' > pass.txt
printf 'sealgate-secret\n' > pass-newline.txt

expiry=$(date -u -d '+3 days' +%y%m%d%H%M%SZ)
revoked_at=$(date -u -d '-1 hour' +%y%m%d%H%M%SZ)
{
  printf 'V\t%s\t\t2001\tunknown\t/CN=good\n' "$expiry"
  printf 'R\t%s\t%s\t2002\tunknown\t/CN=revoked\n' "$expiry" "$revoked_at"
  printf 'V\t%s\t\t2005\tunknown\t/CN=closedport\n' "$expiry"
} > index.txt
printf 'unique_subject = no\n' > index.txt.attr

# A responder's good answer for the "good" leaf, for test responders that
# answer without asking `openssl ocsp` (no nonce: any request for it fits).
openssl ocsp -issuer inter.pem -cert good.pem -no_nonce -reqout good.req.der
openssl ocsp -index index.txt -rsigner inter.pem -rkey inter.key -CA inter.pem -reqin good.req.der \
  -respout good.resp.der -ndays 1 >/dev/null

# The client key again, its PBKDF2 iteration count made 8,388,607 after it
# was encrypted with 32,768 (the same length in DER): decrypting it would take
# seconds, refusing it takes none.
openssl pkcs8 -topk8 -v2 aes256 -iter 32768 -in client.key -passout pass:sealgate-secret -outform DER -out slow.der
perl -0777 -pi -e 's/\x02\x03\x00\x80\x00/\x02\x03\x7f\xff\xff/' slow.der
{ echo "-----BEGIN ENCRYPTED PRIVATE KEY-----"; openssl base64 -in slow.der; echo "-----END ENCRYPTED PRIVATE KEY-----"; } > slow.enc.key
