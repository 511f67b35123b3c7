// The page cipher of the encrypted database: key slots and the AES-256-OFB transform of one page,
// with its nonce in the page's reserved bytes. Used by the SQLite VFS shim in RVCodec_SQLite.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace rivlet::database::codec {

// Reserved bytes at the end of every page of an encrypted database; all of them form the nonce.
constexpr int nonce_size = 12;
constexpr int key_size = 32;
// Page 1 keeps these bytes in clear (page size, format versions, reserve, payload fractions) so
// that the page size and reserve can be read before any decryption.
constexpr int clear_header_begin = 16;
constexpr int clear_header_end = 24;
constexpr int reserve_offset = 20;

// One key: either pass-through (no key: pages stay as they are) or an AES-256 key whose cipher
// context is kept for the key's lifetime, so that a page costs no allocation.
class page_key {
public:
    page_key() = default;
    ~page_key() { clear(); }
    page_key(const page_key&) = delete;
    page_key& operator=(const page_key&) = delete;

    // Key bytes of any length: none or fewer than one byte give pass-through; a short key is
    // repeated and only the first 32 bytes of a long key count. False when out of memory (the key
    // is then pass-through).
    bool set(const void* bytes, int length);
    // Takes over the other key, leaving it pass-through.
    void take(page_key& other);
    // Wipes the key and frees its cipher.
    void clear();

    bool encrypts() const { return m_cipher != nullptr; }
    // The 32 AES key bytes (meaningful only when encrypts()).
    const unsigned char* bytes() const { return m_bytes; }

    // Encrypts page `number` of `size` bytes from `in` into `out` under a fresh nonce, which is
    // also written into out's reserved bytes. False when page 1 does not reserve room for the nonce.
    bool encrypt(const unsigned char* in, unsigned char* out, int size, std::uint32_t number) const;
    // Decrypts page `number` in place with the nonce stored in its reserved bytes, which then read as
    // zero. False when page 1 does not reserve room for the nonce.
    bool decrypt(unsigned char* page, int size, std::uint32_t number) const;

    // Decrypts in place the first `length` bytes (at most the usable part) of page `number`, whose
    // nonce is given apart: OFB needs no more of the page than the bytes it decrypts. False when page 1
    // does not reserve room for the nonce (checked when the prefix holds the reserve byte).
    bool decrypt_prefix(unsigned char* data, int length, const unsigned char* nonce,
                        std::uint32_t number) const;

private:
    void transform(const unsigned char* in, unsigned char* out, int length, std::uint32_t number,
                   const unsigned char* nonce) const;

    unsigned char m_bytes[key_size] = {};
    EVP_CIPHER_CTX* m_cipher = nullptr;
};

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* bytes, std::size_t count);

} // namespace rivlet::database::codec
