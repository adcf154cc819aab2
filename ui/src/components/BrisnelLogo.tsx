interface Props {
  className?: string;
  title: string;
}

/** Drawn in the page rather than shipped as a file. */
export default function BrisnelLogo({ className, title }: Props) {
  return (
    <svg className={className} viewBox="0 0 128 128" role="img" aria-label={title}>
      <title>{title}</title>
      <defs>
        <linearGradient id="brisnel-bg" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#4F46E5" />
          <stop offset="0.5" stopColor="#6366F1" />
          <stop offset="1" stopColor="#7C3AED" />
        </linearGradient>
        <linearGradient id="brisnel-flame" x1="0" y1="1" x2="0" y2="0">
          <stop offset="0" stopColor="#F97316" />
          <stop offset="0.6" stopColor="#FB923C" />
          <stop offset="1" stopColor="#FACC15" />
        </linearGradient>
      </defs>
      <rect x="4" y="4" width="120" height="120" rx="28" fill="url(#brisnel-bg)" />
      <g fill="#fff" opacity="0.12">
        <rect x="14" y="18" width="10" height="14" rx="2" />
        <rect x="14" y="42" width="10" height="14" rx="2" />
        <rect x="14" y="66" width="10" height="14" rx="2" />
        <rect x="14" y="90" width="10" height="14" rx="2" />
        <rect x="104" y="18" width="10" height="14" rx="2" />
        <rect x="104" y="42" width="10" height="14" rx="2" />
        <rect x="104" y="66" width="10" height="14" rx="2" />
        <rect x="104" y="90" width="10" height="14" rx="2" />
      </g>
      <path
        d="M64 22c6 14 22 24 22 46a22 22 0 0 1-44 0c0-10 5-17 10-22 0 8 4 13 8 14-2-14 0-26 4-38z"
        fill="url(#brisnel-flame)"
      />
      <g fill="#FCD34D">
        <path d="M92 26l2.5 6 6 2.5-6 2.5-2.5 6-2.5-6-6-2.5 6-2.5z" />
        <path d="M36 30l1.6 4 4 1.6-4 1.6-1.6 4-1.6-4-4-1.6 4-1.6z" />
        <path d="M94 74l1.4 3.4 3.4 1.4-3.4 1.4-1.4 3.4-1.4-3.4-3.4-1.4 3.4-1.4z" />
      </g>
      <g stroke="#fff" strokeWidth="4" strokeLinecap="round" fill="none">
        <circle cx="50" cy="102" r="7" />
        <circle cx="78" cy="102" r="7" />
        <path d="M55 97l20-22M73 97L53 75" />
      </g>
    </svg>
  );
}
