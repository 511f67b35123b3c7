// The page cipher of the encrypted database: AES-256 in OFB mode over the usable part of a page,
// IV = little-endian page number followed by the page's 12-byte nonce.
#include "RVCodec_SQLite_page.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstring>

namespace rivlet::database::codec {

namespace {

constexpr int iv_size = 16;
constexpr int page_number_size = 4;

bool reserves_nonce(const unsigned char* page, std::uint32_t number) {
    return number != 1 || page[reserve_offset] == nonce_size;
}

} // namespace

void wipe(void* bytes, std::size_t count) {
    OPENSSL_cleanse(bytes, count);
}

bool page_key::set(const void* bytes, int length) {
    clear();
    if (bytes == nullptr || length <= 0)
        return true;
    const auto* key = static_cast<const unsigned char*>(bytes);
    const int used = length < key_size ? length : key_size;
    for (int i = 0; i < key_size; ++i)
        m_bytes[i] = key[i % used];
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || EVP_EncryptInit_ex(cipher, EVP_aes_256_ofb(), nullptr, m_bytes, nullptr) != 1) {
        EVP_CIPHER_CTX_free(cipher);
        wipe(m_bytes, sizeof m_bytes);
        return false;
    }
    m_cipher = cipher;
    return true;
}

void page_key::take(page_key& other) {
    if (this == &other)
        return;
    clear();
    std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
    m_cipher = other.m_cipher;
    wipe(other.m_bytes, sizeof other.m_bytes);
    other.m_cipher = nullptr;
}

void page_key::clear() {
    wipe(m_bytes, sizeof m_bytes);
    EVP_CIPHER_CTX_free(m_cipher); // resetting the context cleanses its key schedule
    m_cipher = nullptr;
}

void page_key::transform(const unsigned char* in, unsigned char* out, int length, std::uint32_t number,
                         const unsigned char* nonce) const {
    unsigned char iv[iv_size];
    for (int i = 0; i < page_number_size; ++i)
        iv[i] = static_cast<unsigned char>(number >> (8 * i));
    std::memcpy(iv + page_number_size, nonce, nonce_size);
    const bool clear_header = number == 1 && length > clear_header_begin;
    unsigned char header[clear_header_end - clear_header_begin];
    const int header_length = length < clear_header_end ? length - clear_header_begin : int(sizeof header);
    if (clear_header)
        std::memcpy(header, in + clear_header_begin, header_length);
    int produced = 0;
    // OFB XORs the keystream into the data; re-setting only the IV keeps the key schedule.
    EVP_EncryptInit_ex(m_cipher, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(m_cipher, out, &produced, in, length);
    if (clear_header)
        std::memcpy(out + clear_header_begin, header, header_length);
}

bool page_key::encrypt(const unsigned char* in, unsigned char* out, int size, std::uint32_t number) const {
    if (!reserves_nonce(in, number))
        return false;
    unsigned char* nonce = out + size - nonce_size;
    sqlite3_randomness(nonce_size, nonce);
    transform(in, out, size - nonce_size, number, nonce);
    return true;
}

bool page_key::decrypt(unsigned char* page, int size, std::uint32_t number) const {
    if (!decrypt_prefix(page, size - nonce_size, page + size - nonce_size, number))
        return false;
    // SQLite checksums whole pages in its write-ahead log and never writes the reserved bytes itself,
    // so it must see them as it left them: zero, not the nonce of the last write.
    std::memset(page + size - nonce_size, 0, nonce_size);
    return true;
}

bool page_key::decrypt_prefix(unsigned char* data, int length, const unsigned char* nonce,
                              std::uint32_t number) const {
    if (length > reserve_offset && !reserves_nonce(data, number))
        return false;
    unsigned char copy[nonce_size];
    std::memcpy(copy, nonce, nonce_size); // the nonce may sit right after the data
    transform(data, data, length, number, copy);
    return true;
}

} // namespace rivlet::database::codec
