import type { ComponentType } from 'react';
import { SERVICE_BASE } from './config';
import type { AppId } from './types';
import BrisnelLogo from './components/BrisnelLogo';
import torvaneLogo from './assets/torvane.png';
import quilmetLogo from './assets/quilmet.png';

/** An image URL, or a component that draws the logo itself. */
export type Logo = string | ComponentType<{ className?: string; title: string }>;

export interface CatalogueEntry {
  id: AppId;
  name: string;
  description: string;
  macUrl: string;
  winUrl: string;
  icon?: Logo;
  comingSoon?: string;
}

function entry(
  id: AppId,
  name: string,
  description: string,
  icon: Logo,
  comingSoon?: string,
): CatalogueEntry {
  return {
    id,
    name,
    description,
    macUrl: `${SERVICE_BASE}/downloads/${id}/macos`,
    winUrl: `${SERVICE_BASE}/downloads/${id}/windows`,
    icon,
    comingSoon,
  };
}

/** Display order of the cards, and the order in which statuses are read. */
export const CATALOGUE: readonly CatalogueEntry[] = [
  entry(
    'torvane',
    'Torvane',
    'Téléchargez et convertissez vos vidéos favorites en haute qualité instantanément.',
    torvaneLogo,
  ),
  entry(
    'brisnel',
    'Brisnel',
    "L'outil ultime pour le découpage et l'édition rapide de clips pour les réseaux sociaux.",
    BrisnelLogo,
    'Vague 2',
  ),
  entry(
    'quilmet',
    'Quilmet',
    'Partagez vos vidéos et recevez des retours avec des commentaires horodatés.',
    quilmetLogo,
    'Vague 3',
  ),
];

export function appName(id: string): string {
  return CATALOGUE.find((app) => app.id === id)?.name ?? id;
}
